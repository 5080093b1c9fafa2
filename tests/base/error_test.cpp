#include "base/error.hpp"

#include <gtest/gtest.h>

namespace vexil {
namespace {

inline const Error ErrTest = NewSentinel("test sentinel");

TEST(Error, EmptyMeansSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Message(), "");
  EXPECT_TRUE(Errorf("x"));
}

TEST(Error, WrapKeepsTextAndIdentityThroughDepth) {
  Error inner = Errorf("read session state: %w", ErrTest);
  Error outer = Errorf("reopen session state: %w", inner);
  EXPECT_EQ(outer.Message(), "reopen session state: read session state: test sentinel");
  EXPECT_TRUE(Is(outer, ErrTest));
  EXPECT_TRUE(Is(outer, inner));
  // Same text, other identity: not the sentinel.
  EXPECT_FALSE(Is(Error::New("test sentinel"), ErrTest));
  // %v prints the text but does not wrap.
  EXPECT_FALSE(Is(Errorf("x: %v", ErrTest), ErrTest));
  EXPECT_EQ(Errorf("x: %v", ErrTest).Message(), "x: test sentinel");
}

TEST(Error, JoinListsOnePerLineAndStaysTestable) {
  Error a = Errorf("A: %w", ErrTest);
  Error b = Error::New("B failed");
  Error joined = Join(a, Error{}, b);
  EXPECT_EQ(joined.Message(), "A: test sentinel\nB failed");
  EXPECT_TRUE(Is(joined, ErrTest));
  EXPECT_TRUE(Is(joined, b));
  EXPECT_FALSE(Join(Error{}, Error{}));
  EXPECT_TRUE(Is(Errorf("wrapped: %w", joined), b));
}

TEST(Error, FormatVerbs) {
  struct Case {
    std::string got, want;
  };
  std::string_view path = "C:\\x";
  Case cases[] = {
      {Errorf("acl of %s is missing", path).Message(), "acl of C:\\x is missing"},
      {Errorf("read ace %d: %w", 3, Error::New("boom")).Message(), "read ace 3: boom"},
      {Errorf("unknown vexil-host command %q", std::string("a\"b\n")).Message(),
       "unknown vexil-host command \"a\\\"b\\n\""},
      {Errorf("100%% done %d", -5).Message(), "100% done -5"},
      {Errorf("missing %s").Message(), "missing %!s(MISSING)"},
      {Errorf("nil %w", Error{}).Message(), "nil %!w(<nil>)"},
      {Sprintf("%v and %v", true, 7u), "true and 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Error, QuoteFollowsGoRules) {
  struct Case {
    std::string in, want;
  };
  Case cases[] = {
      {"plain", "\"plain\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},                        // invalid UTF-8
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},        // printable non-ASCII kept
      {"\xe2\x80\xa8", "\"\\u2028\""},             // line separator escaped
      {"\xc2\x85", "\"\\u0085\""},                 // C1 control
      {"\a\b\f\r\v\\", "\"\\a\\b\\f\\r\\v\\\\\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 5;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  Result<int> bad = Errorf("nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "nope");
  Result<int> misuse = Error{};
  EXPECT_FALSE(misuse.ok());  // a success error never makes a value appear
}

}  // namespace
}  // namespace vexil
