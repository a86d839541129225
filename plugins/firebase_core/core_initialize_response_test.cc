/*
 * Exercises the list form of CoreInitializeResponse: what is written, what is read back and which
 * lists are refused. The written list is unpacked item by item to show that the options travel as
 * a typed custom value. Reading starts from a shared valid list that each test alters.
 */
#include "plugins/firebase_core/core_initialize_response.h"

#include <gtest/gtest.h>

#include <any>
#include <string>

namespace firebase_core {
namespace {

using flutter::CustomEncodableValue;
using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

CoreFirebaseOptions Options() { return {"a", "b", "c", "d"}; }

// Holds the flag as null, the form of an absent flag.
EncodableList ValidList() {
  return {EncodableValue("app"),
          EncodableValue(CustomEncodableValue(Options())), EncodableValue(),
          EncodableValue(EncodableMap{})};
}

TEST(CoreInitializeResponseTest, ListFormCarriesOptionsAsCustomValue) {
  const EncodableList list =
      CoreInitializeResponse("app", Options(), EncodableMap{})
          .ToEncodableList();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], EncodableValue("app"));
  const auto* custom = std::get_if<CustomEncodableValue>(&list[1]);
  // Both pointer checks must stop the test, since each pointer is dereferenced further down.
  ASSERT_NE(custom, nullptr);
  const auto* options = std::any_cast<CoreFirebaseOptions>(&**custom);
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(*options, Options());
  EXPECT_TRUE(list[2].IsNull());
  EXPECT_EQ(list[3], EncodableValue(EncodableMap{}));
}

TEST(CoreInitializeResponseTest, ReadsFlagValuesAndIgnoresExtraItems) {
  EncodableList list = ValidList();
  // False is the telling value here: a reader that confused it with an absent flag would still
  // pass with true.
  list[2] = EncodableValue(false);
  list[3] = EncodableValue(
      EncodableMap{{EncodableValue("k"), EncodableValue(int32_t{1})}});
  list.emplace_back("ignored");

  const auto read = CoreInitializeResponse::FromEncodableList(list);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->name(), "app");
  EXPECT_EQ(read->options(), Options());
  EXPECT_EQ(read->extra_flag(), std::optional<bool>(false));
  // `list` is an lvalue, so the copying overload ran and its map is still there to compare with.
  EXPECT_EQ(read->extra_values(), std::get<EncodableMap>(list[3]));
  EXPECT_EQ(read->ToEncodableList()[2], EncodableValue(false));
}

TEST(CoreInitializeResponseTest, MalformedListsAreRejected) {
  // Replaces a single item, so each case built with it has exactly one reason to be refused.
  const auto with = [](size_t position, EncodableValue item) {
    EncodableList list = ValidList();
    list[position] = std::move(item);
    return list;
  };
  EncodableList short_list = ValidList();
  // Removes the map, leaving three valid items and a list that is one too short.
  short_list.pop_back();
  const struct {
    const char* name;
    EncodableList list;
  } kCases[] = {
      {"empty", {}},
      {"three items", short_list},
      {"name null", with(0, EncodableValue())},
      {"name integer", with(0, EncodableValue(int32_t{0}))},
      {"options as a bare list",
       with(1, EncodableValue(Options().ToEncodableList()))},
      {"options null", with(1, EncodableValue())},
      {"options holding another type",
       with(1, EncodableValue(CustomEncodableValue(std::string("x"))))},
      {"flag integer", with(2, EncodableValue(int32_t{1}))},
      {"values null", with(3, EncodableValue())},
      {"values a list", with(3, EncodableValue(EncodableList{}))},
  };
  // The two options cases differ in where they fail: a bare list is not a custom value at all,
  // while a custom value holding a string passes that test and fails on the type inside it.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(CoreInitializeResponse::FromEncodableList(c.list).has_value());
  }
}

}  // namespace
}  // namespace firebase_core
