// The value type of channel messages.
//
// An EncodableValue is one of the kinds the standard message codec can carry:
// null, bool, 32- and 64-bit integers, double, UTF-8 string, the typed lists
// (bytes, int32, int64, double, float), a list of values, a map from value to
// value, or a CustomEncodableValue that a codec extension knows how to write.
//
// Example:
//   flutter::EncodableValue v(flutter::EncodableList{
//       flutter::EncodableValue("name"), flutter::EncodableValue()});
//   if (const auto* list = std::get_if<flutter::EncodableList>(&v)) { ... }
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace flutter {

// A value of an application type, carried through EncodableValue so that a
// codec extension (a StandardCodecSerializer subclass) can write and read it.
class CustomEncodableValue {
 public:
  explicit CustomEncodableValue(const std::any& value) : value_(value) {}
  explicit CustomEncodableValue(std::any&& value) : value_(std::move(value)) {}

  const std::any& operator*() const { return value_; }
  std::any& operator*() { return value_; }
  const std::any* operator->() const { return &value_; }
  const std::type_info& type() const { return value_.type(); }

  // Custom values have no natural order; they compare by identity so that they
  // can still be map keys without ever being equal to another value.
  bool operator<(const CustomEncodableValue& other) const {
    return this < &other;
  }
  bool operator==(const CustomEncodableValue& other) const {
    return this == &other;
  }

 private:
  std::any value_;
};

class EncodableValue;

using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<EncodableValue, EncodableValue>;

namespace internal {
using EncodableValueVariant =
    std::variant<std::monostate, bool, int32_t, int64_t, double, std::string,
                 std::vector<uint8_t>, std::vector<int32_t>,
                 std::vector<int64_t>, std::vector<double>, EncodableList,
                 EncodableMap, CustomEncodableValue, std::vector<float>>;
}  // namespace internal

class EncodableValue : public internal::EncodableValueVariant {
 public:
  using super = internal::EncodableValueVariant;
  using super::super;
  using super::operator=;

  EncodableValue() = default;
  // Without these, a string literal would choose the bool alternative.
  explicit EncodableValue(const char* string) : super(std::string(string)) {}
  EncodableValue& operator=(const char* string) {
    super::operator=(std::string(string));
    return *this;
  }
  explicit EncodableValue(const CustomEncodableValue& v) : super(v) {}
  explicit EncodableValue(CustomEncodableValue&& v) : super(std::move(v)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(*this); }

  // The integer value of an int32 or int64 alternative (either width).
  // REQUIRES: the value holds int32_t or int64_t.
  int64_t LongValue() const {
    if (const auto* v = std::get_if<int32_t>(this)) return *v;
    return std::get<int64_t>(*this);
  }

  // The order of std::variant (by alternative, then by value; lists and
  // maps lexicographically), in one pass: each element pair is compared once,
  // where the variant's own operator< would compare nested keys both ways at
  // every level, twice as often per level of nesting.
  friend bool operator<(const EncodableValue& a, const EncodableValue& b) {
    return Compare(a, b) < 0;
  }
  friend bool operator==(const EncodableValue& a, const EncodableValue& b) {
    return static_cast<const super&>(a) == static_cast<const super&>(b);
  }
  friend bool operator!=(const EncodableValue& a, const EncodableValue& b) {
    return !(a == b);
  }

  // -1, 0 or 1 as `a` orders before, with or after `b`.
  static int Compare(const EncodableValue& a, const EncodableValue& b) {
    if (a.index() != b.index()) return a.index() < b.index() ? -1 : 1;
    return std::visit(
        [&b](const auto& left) {
          using T = std::decay_t<decltype(left)>;
          return CompareSame(left, std::get<T>(b));
        },
        static_cast<const super&>(a));
  }

 private:
  template <typename T>
  static int CompareSame(const T& a, const T& b) {
    if (a < b) return -1;
    return b < a ? 1 : 0;
  }
  static int CompareSame(const std::monostate&, const std::monostate&) {
    return 0;
  }
  template <typename T>
  static int CompareSame(const std::vector<T>& a, const std::vector<T>& b) {
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < common; ++i) {
      if (const int order = CompareElements(a[i], b[i])) return order;
    }
    return CompareSame(a.size(), b.size());
  }
  static int CompareSame(const EncodableMap& a, const EncodableMap& b) {
    auto left = a.begin();
    auto right = b.begin();
    for (; left != a.end() && right != b.end(); ++left, ++right) {
      if (const int order = Compare(left->first, right->first)) return order;
      if (const int order = Compare(left->second, right->second)) return order;
    }
    return CompareSame(a.size(), b.size());
  }
  static int CompareElements(const EncodableValue& a, const EncodableValue& b) {
    return Compare(a, b);
  }
  template <typename T>
  static int CompareElements(const T& a, const T& b) {
    return CompareSame(a, b);
  }
};

}  // namespace flutter
