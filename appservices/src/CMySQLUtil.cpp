/*
 * Asks a remote service for the column layout of one database table and keeps the result as a list
 * of field descriptions. The request body is an XML-serialized AutCodeUser command. It is sent
 * through HttpPutGet to m_strPostURL, and the JSON reply is turned into TableFieldInfo entries by
 * ParseTableReply. CMySQLUtil runs the whole exchange from its constructor and stores the outcome
 * in m_bLoadResult.
 */
#include "appservices/CMySQLUtil.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include <boost/archive/xml_oarchive.hpp>

#include "appservices/ToolLog.h"

const char CMySQLUtil::kDefaultTable[] = "Mqtt_device ";

std::string CCurl_Web_Interface::TableInfoRequestBody(const std::string& tableName) {
  AutCodeUser command;
  command.SetCmd("SQL_FIND");
  command.SetFindType("TABLEINFO");
  command.SetFindSqlQuery(tableName);
  std::ostringstream out;
  {
    // The archive sits in its own scope so it is destroyed, and its output finished, before the
    // stream text is read; no_header leaves out the archive's header.
    boost::archive::xml_oarchive archive(out, boost::archive::no_header);
    archive << boost::serialization::make_nvp("objAutCodeUser", command);
  }
  return out.str();
}

bool CCurl_Web_Interface::GetFieldsInfo(int32_t timeout, bool httpSSL, const std::string& url,
                                        const std::string& tableName,
                                        std::list<TableFieldInfo>& fields) {
  CToolFileLogMsg::GetInstance()->Log(CToolFileLogMsg::LEVEL_INFO,
                                      "CCurl_Util::GetFieldsInfo::%s", tableName.c_str());
  const std::string body = TableInfoRequestBody(tableName);
  std::string reply;
  // A failed request is handled like an empty reply.
  if (!HttpPutGet(timeout, httpSSL, url, body, &reply)) reply.clear();
  CToolFileLogMsg::GetInstance()->Log(CToolFileLogMsg::LEVEL_INFO,
                                      " CCurl_Web_Interface::GetTableInfo:%s\r\n\r\n", reply.c_str());
  if (reply.empty()) return true;
  return ParseTableReply(reply, fields);
}

CMySQLUtil::CMySQLUtil(const std::string& tableName)
    : m_pFields(new std::list<TableFieldInfo>()) {
  m_bLoadResult = LoadTableInfo(tableName);
}

CMySQLUtil::~CMySQLUtil() = default;

// The timeout comes from atol, so text that is not a number gives 0. The SSL flag matches "true"
// in any case, for example "TRUE".
bool CMySQLUtil::LoadTableInfo(const std::string& tableName) {
  const int32_t timeout = int32_t(std::atol(m_strHttpRespWait.c_str()));
  // Lowercases the member itself, not a copy.
  std::transform(m_strHttpSSL.begin(), m_strHttpSSL.end(), m_strHttpSSL.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  const bool httpSSL = m_strHttpSSL == "true";
  return GetFieldsInfo(timeout, httpSSL, m_strPostURL, tableName, *m_pFields);
}
