#include "appservices/CMySQLUtil.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include <boost/archive/xml_oarchive.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "appservices/ToolLog.h"

const char CMySQLUtil::kDefaultTable[] = "Mqtt_device ";

std::string CCurl_Web_Interface::TableInfoRequestBody(const std::string& tableName) {
  AutCodeUser command;
  command.SetCmd("SQL_FIND");
  command.SetFindType("TABLEINFO");
  command.SetFindSqlQuery(tableName);
  std::ostringstream out;
  {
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
  if (!HttpPutGet(timeout, httpSSL, url, body, &reply)) reply.clear();
  CToolFileLogMsg::GetInstance()->Log(CToolFileLogMsg::LEVEL_INFO,
                                      " CCurl_Web_Interface::GetTableInfo:%s\r\n\r\n", reply.c_str());
  if (reply.empty()) return true;
  try {
    std::istringstream in(reply);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    for (const auto& child : tree.get_child("AUTOCODE")) {
      TableFieldInfo info;
      for (const auto& member : child.second) {
        const std::string& name = member.first;
        if (name == "name") {
          info.strName = member.second.data();
        } else if (name == "max_length") {
          info.nMaxLength = int32_t(std::atol(member.second.data().c_str()));
        } else if (name == "type") {
          info.strType = member.second.data();
        } else if (name == "default") {
          info.bDefaultIsNull = member.second.data() == "null";
        } else if (name == "primary_key") {
          info.bPrimaryKey = member.second.get_value<int>() == 0;
        }
      }
      fields.push_back(info);
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

CMySQLUtil::CMySQLUtil(const std::string& tableName)
    : m_pFields(new std::list<TableFieldInfo>()) {
  m_bLoadResult = LoadTableInfo(tableName);
}

CMySQLUtil::~CMySQLUtil() = default;

bool CMySQLUtil::LoadTableInfo(const std::string& tableName) {
  const int32_t timeout = int32_t(std::atol(m_strHttpRespWait.c_str()));
  std::transform(m_strHttpSSL.begin(), m_strHttpSSL.end(), m_strHttpSSL.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  const bool httpSSL = m_strHttpSSL == "true";
  return GetFieldsInfo(timeout, httpSSL, m_strPostURL, tableName, *m_pFields);
}
