/*
 * Each COSDMutex owns one critical section, set up and torn down with the object.
 */
#include "common/OSDMutex.h"

COSDMutex::COSDMutex() { InitializeCriticalSection(&m_cs); }

COSDMutex::~COSDMutex() { DeleteCriticalSection(&m_cs); }

void COSDMutex::Lock() { EnterCriticalSection(&m_cs); }

void COSDMutex::Unlock() { LeaveCriticalSection(&m_cs); }
