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

  friend bool operator<(const EncodableValue& a, const EncodableValue& b) {
    return static_cast<const super&>(a) < static_cast<const super&>(b);
  }
  friend bool operator==(const EncodableValue& a, const EncodableValue& b) {
    return static_cast<const super&>(a) == static_cast<const super&>(b);
  }
  friend bool operator!=(const EncodableValue& a, const EncodableValue& b) {
    return !(a == b);
  }
};

}  // namespace flutter
