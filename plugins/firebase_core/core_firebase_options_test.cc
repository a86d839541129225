/*
 * Pins down how CoreFirebaseOptions maps to its list form and back. The tests start from four
 * required strings and compare against a list built by hand, so the writer is not checked against
 * itself. One table-driven test walks the positions one at a time, and the others cover empty
 * strings, surplus items and lists that must be refused.
 */
#include "plugins/firebase_core/core_firebase_options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace firebase_core {
namespace {

using flutter::EncodableList;
using flutter::EncodableValue;

CoreFirebaseOptions Required() { return {"a", "b", "c", "d"}; }

// Sizing the list up front makes all items null, so tests can assign to any position below
// kListSize and leave the rest untouched.
EncodableList RequiredList() {
  EncodableList list(CoreFirebaseOptions::kListSize);
  list[0] = EncodableValue("a");
  list[1] = EncodableValue("b");
  list[2] = EncodableValue("c");
  list[3] = EncodableValue("d");
  return list;
}

TEST(CoreFirebaseOptionsTest, RequiredOnlyListHasFourteenItemsRestNull) {
  const EncodableList list = Required().ToEncodableList();
  EXPECT_EQ(list, RequiredList());
}

// Each field sits at its own position, in both directions.
TEST(CoreFirebaseOptionsTest, FieldPositions) {
  using Get = std::function<std::string(const CoreFirebaseOptions&)>;
  using Set = std::function<void(CoreFirebaseOptions&, std::string)>;
  // Takes a pointer to a getter and returns a function with the Get signature. An absent field
  // comes back as "<absent>", which cannot equal "x", so it shows as a plain mismatch instead of
  // dereferencing an empty optional.
  const auto opt = [](auto getter) {
    return [getter](const CoreFirebaseOptions& o) {
      const std::optional<std::string>& v = (o.*getter)();
      return v ? *v : std::string("<absent>");
    };
  };
  const auto req = [](auto getter) {
    return [getter](const CoreFirebaseOptions& o) { return (o.*getter)(); };
  };
  using O = CoreFirebaseOptions;
  // Each row ties a position to one getter and one setter. Rows 0 to 3 are the required fields and
  // read through req; rows 4 to 13 may be absent and read through opt.
  const struct {
    size_t position;
    Get get;
    Set set;
  } kFields[] = {
      {0, req(&O::api_key), [](O& o, std::string v) { o.set_api_key(v); }},
      {1, req(&O::app_id), [](O& o, std::string v) { o.set_app_id(v); }},
      {2, req(&O::messaging_sender_id),
       [](O& o, std::string v) { o.set_messaging_sender_id(v); }},
      {3, req(&O::project_id),
       [](O& o, std::string v) { o.set_project_id(v); }},
      {4, opt(&O::option_4), [](O& o, std::string v) { o.set_option_4(v); }},
      {5, opt(&O::database_url),
       [](O& o, std::string v) { o.set_database_url(v); }},
      {6, opt(&O::storage_bucket),
       [](O& o, std::string v) { o.set_storage_bucket(v); }},
      {7, opt(&O::option_7), [](O& o, std::string v) { o.set_option_7(v); }},
      {8, opt(&O::tracking_id),
       [](O& o, std::string v) { o.set_tracking_id(v); }},
      {9, opt(&O::option_9), [](O& o, std::string v) { o.set_option_9(v); }},
      {10, opt(&O::option_10), [](O& o, std::string v) { o.set_option_10(v); }},
      {11, opt(&O::option_11), [](O& o, std::string v) { o.set_option_11(v); }},
      {12, opt(&O::option_12), [](O& o, std::string v) { o.set_option_12(v); }},
      {13, opt(&O::option_13), [](O& o, std::string v) { o.set_option_13(v); }},
  };
  for (const auto& field : kFields) {
    SCOPED_TRACE(field.position);
    EncodableList want = RequiredList();
    // For position 5 this gives a, b, c, d, null, x and eight nulls; for position 0 it replaces
    // the "a".
    want[field.position] = EncodableValue("x");

    CoreFirebaseOptions written = Required();
    field.set(written, "x");
    // Comparing whole lists also catches a value that lands in a second position or disturbs a
    // neighbour.
    EXPECT_EQ(written.ToEncodableList(), want);

    // Reads the hand-built list, not the output of `written`, so the reader is tested
    // independently of the writer.
    const auto read = CoreFirebaseOptions::FromEncodableList(want);
    // ASSERT leaves the test here on failure, because the next lines dereference the optional.
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(field.get(*read), "x");
    EXPECT_EQ(*read, written);
  }
}

TEST(CoreFirebaseOptionsTest, EmptyStringIsPresentNotAbsent) {
  CoreFirebaseOptions options = Required();
  // An engaged optional holding "" must be written as an empty string, since null is the form of
  // an absent field.
  options.set_database_url(std::string());
  const EncodableList list = options.ToEncodableList();
  EXPECT_EQ(list[5], EncodableValue(std::string()));

  const auto read = CoreFirebaseOptions::FromEncodableList(list);
  ASSERT_TRUE(read.has_value());
  ASSERT_TRUE(read->database_url().has_value());
  EXPECT_EQ(*read->database_url(), "");

  // Clearing the field that was just set must bring the null back.
  options.set_database_url(std::nullopt);
  EXPECT_TRUE(options.ToEncodableList()[5].IsNull());
}

TEST(CoreFirebaseOptionsTest, ItemsAfterTheLayoutAreIgnored) {
  EncodableList list = RequiredList();
  // This is item 15, at index 14. An integer would be refused inside the layout, so success shows
  // that its type is not looked at.
  list.emplace_back(int32_t{7});
  const auto read = CoreFirebaseOptions::FromEncodableList(list);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, Required());
}

TEST(CoreFirebaseOptionsTest, MalformedListsAreRejected) {
  // Changes one item of an otherwise valid list, so a refusal can only come from that item.
  const auto with = [](size_t position, EncodableValue item) {
    EncodableList list = RequiredList();
    list[position] = std::move(item);
    return list;
  };
  EncodableList short_list = RequiredList();
  // The dropped item is a null, so the 13 left are all valid and only the length is wrong.
  short_list.pop_back();
  const struct {
    const char* name;
    EncodableList list;
  } kCases[] = {
      {"empty", {}},
      {"thirteen items", short_list},
      {"required null", with(0, EncodableValue())},
      {"required integer", with(3, EncodableValue(int32_t{1}))},
      {"required list", with(1, EncodableValue(EncodableList{}))},
      {"optional boolean", with(4, EncodableValue(true))},
      {"optional integer at the end", with(13, EncodableValue(int64_t{1}))},
      {"optional map", with(8, EncodableValue(flutter::EncodableMap{}))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(CoreFirebaseOptions::FromEncodableList(c.list).has_value());
  }
}

}  // namespace
}  // namespace firebase_core
