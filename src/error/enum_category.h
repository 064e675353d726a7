// What turns one of our error enums into boost::system::error_code values: the enum's
// category (a name and a message per value), make_error_code and is_error_code_enum.
//
// An enum opts in beside its declaration with an errorCategoryOf overload, found by
// argument-dependent lookup, that returns its category:
//
//   const boost::system::error_category& fooErrorCategory();
//   inline const boost::system::error_category& errorCategoryOf(FooError) { return fooErrorCategory(); }
//
// and its source file defines fooErrorCategory() over an EnumErrorCategory<FooError>.
#pragma once

#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>

#include <concepts>
#include <string>
#include <type_traits>

namespace orvane {

template <class Enum>
concept ErrorEnum = std::is_enum_v<Enum> && requires(Enum e) {
  { errorCategoryOf(e) } -> std::same_as<const boost::system::error_category&>;
};

template <ErrorEnum Enum>
boost::system::error_code make_error_code(Enum e) {
  return {static_cast<int>(e), errorCategoryOf(e)};
}

// One instance per enum, returned by its category function: codes compare by the
// instance's address.
template <class Enum>
class EnumErrorCategory final : public boost::system::error_category {
 public:
  // The text of a value of the enum; nullptr for a number that is none of its values.
  using Message = const char* (*)(Enum);

  constexpr EnumErrorCategory(const char* name, Message message, const char* unknown) noexcept
      : name_(name), message_(message), unknown_(unknown) {}

  const char* name() const noexcept override { return name_; }

  std::string message(int ev) const override {
    const char* text = message_(static_cast<Enum>(ev));
    return text != nullptr ? text : unknown_;
  }

 private:
  const char* name_;
  Message message_;
  const char* unknown_;  // the text of a number that is none of the enum's values
};

}  // namespace orvane

template <orvane::ErrorEnum Enum>
struct boost::system::is_error_code_enum<Enum> : std::true_type {};
