// Client of the web server's table service: database commands go as an XML
// envelope in the body of an HTTP POST, answers come back as JSON.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include <boost/serialization/base_object.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/string.hpp>

#include "appservices/CCurl_Util.h"
#include "appservices/TableReply.h"  // TableFieldInfo and the reply reader

// A database command.
class DbExcute {
 public:

  // Each setter changes its field only when the new text is not empty.
  void SetCmd(const std::string& v) { Set(m_strCmd, v); }
  void SetFindType(const std::string& v) { Set(m_strFindType, v); }
  void SetFindSqlQuery(const std::string& v) { Set(m_strFindSqlQuery, v); }
  void SetFindCondition(const std::string& v) { Set(m_strFindCondition, v); }
  void SetFindCol(const std::string& v) { Set(m_strFindCol, v); }
  void SetFindValue(const std::string& v) { Set(m_strFindValue, v); }
  void SetRowStart(const std::string& v) { Set(m_strRowStart, v); }
  void SetRowEnd(const std::string& v) { Set(m_strRowEnd, v); }

  std::string m_strCmd = "SQL_ADDNEW";
  std::string m_strFindType = "NONE";
  std::string m_strFindSqlQuery = "NONE";
  std::string m_strFindCondition = " = ";
  std::string m_strFindCol = "None";
  std::string m_strFindValue = "NONE";
  std::string m_strRowStart = "0";
  std::string m_strRowEnd = "50";

  template <class Archive>
  void serialize(Archive& ar, const unsigned int /*version*/) {
    ar& BOOST_SERIALIZATION_NVP(m_strCmd);
    ar& BOOST_SERIALIZATION_NVP(m_strFindType);
    ar& BOOST_SERIALIZATION_NVP(m_strFindSqlQuery);
    ar& BOOST_SERIALIZATION_NVP(m_strFindCondition);
    ar& BOOST_SERIALIZATION_NVP(m_strFindCol);
    ar& BOOST_SERIALIZATION_NVP(m_strFindValue);
    ar& BOOST_SERIALIZATION_NVP(m_strRowStart);
    ar& BOOST_SERIALIZATION_NVP(m_strRowEnd);
  }

 protected:
  static void Set(std::string& field, const std::string& v) {
    if (!v.empty()) field = v;
  }
};

// The command record of the user and code tables.
class AutCodeUser : public DbExcute {
 public:
  std::string AutoCode_UUID = "NONE";
  std::string User_FirstName = "NONE";
  std::string User_lastname = "NONE";
  std::string User_email = "NONE";
  std::string User_mobile = "NONE";
  std::string Code_ftpServer = "NONE";
  std::string User_image = "NONE";

  template <class Archive>
  void serialize(Archive& ar, const unsigned int /*version*/) {
    ar& boost::serialization::make_nvp("DbExcute", boost::serialization::base_object<DbExcute>(*this));
    ar& BOOST_SERIALIZATION_NVP(AutoCode_UUID);
    ar& BOOST_SERIALIZATION_NVP(User_FirstName);
    ar& BOOST_SERIALIZATION_NVP(User_lastname);
    ar& BOOST_SERIALIZATION_NVP(User_email);
    ar& BOOST_SERIALIZATION_NVP(User_mobile);
    ar& BOOST_SERIALIZATION_NVP(Code_ftpServer);
    ar& BOOST_SERIALIZATION_NVP(User_image);
  }
};

// HTTP service with the table commands.
class CCurl_Web_Interface : public CCurl_Util {
 public:
  // The XML envelope (archive without header) of the table-structure
  // request for a table.
  static std::string TableInfoRequestBody(const std::string& tableName);

  // Asks the server for the fields of a table and appends them to fields.
  // True also when the server gave no answer; false for a malformed reply
  // (including one nested deeper than kMaxReplyJsonDepth).
  bool GetFieldsInfo(int32_t timeout, bool httpSSL, const std::string& url,
                     const std::string& tableName, std::list<TableFieldInfo>& fields);
};

// Client bound to one table; its constructor loads the table's structure.
class CMySQLUtil : public CCurl_Web_Interface {
 public:
  // The table the Wi-Fi settings window asks for (with its trailing blank).
  static const char kDefaultTable[];

  explicit CMySQLUtil(const std::string& tableName = kDefaultTable);
  ~CMySQLUtil() override;

  bool LoadTableInfo(const std::string& tableName);
  const std::list<TableFieldInfo>& GetFields() const { return *m_pFields; }
  bool GetLoadResult() const { return m_bLoadResult; }

 private:
  std::unique_ptr<std::list<TableFieldInfo>> m_pFields;
  bool m_bLoadResult = false;
};
