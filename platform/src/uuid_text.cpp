// Random identifiers as UUID text.
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "platform/winapi.h"

namespace plat {
std::string NewUuidText() {
  // A generator is not safe to share between threads; each thread keeps its own.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}
}  // namespace plat
