// Registration records checked key by key against a table: each row names a
// key and the value it must hold exactly, or a check its value must pass; the
// record must hold exactly the table's keys.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/plist/PlistValue.h"

namespace record_table {

using Check = std::function<bool(const PlistValue&)>;
using Expected = std::variant<PlistValue, Check>;
using Table = std::vector<std::pair<std::string, Expected>>;

inline Check IsHexID() {
  return [](const PlistValue& v) {
    const std::string* s = v.string();
    return s && s->size() == 32 && s->find_first_not_of("0123456789abcdef") == std::string::npos;
  };
}
inline Check IsPositiveNumber() {
  return [](const PlistValue& v) { return v.isInteger() && v.uint64Value() > 0; };
}
inline Check IsDictionary() {
  return [](const PlistValue& v) { return v.isDictionary(); };
}

inline void ExpectRecord(const std::optional<PlistDictionary>& record, const Table& table, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_TRUE(record);
  for (const auto& [key, expected] : table) {
    const PlistValue* value = record->find(key);
    if (!value) {
      ADD_FAILURE() << "missing " << key;
      continue;
    }
    if (const PlistValue* exact = std::get_if<PlistValue>(&expected))
      EXPECT_EQ(*value, *exact) << key << " is " << value->description();
    else
      EXPECT_TRUE(std::get<Check>(expected)(*value)) << key << " is " << value->description();
  }
  for (const std::string& key : record->keys()) {
    bool listed = false;
    for (const auto& row : table) listed = listed || row.first == key;
    EXPECT_TRUE(listed) << "unexpected " << key << " = " << record->find(key)->description();
  }
}

}  // namespace record_table
