/*
 * Checks how a text value turns into a string: a literal is used as it is, a reference goes
 * through a resolver, and an empty value gives an empty string. Small test doubles stand in for
 * references and resolvers and make visible which resolver ran, how often and with which
 * parameters. The resolver comes from a scope, or is the default one when the scope is null.
 */
#include "quilm/text/string_value.h"

#include "quilm/text/string_reference.h"
#include "quilm/text/string_resolver.h"
#include "quilm/text/string_resolver_scope.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace trevix {
namespace {

// A key whose text lists its parameters as "name=text" pairs, and counts its resolutions.
class ListingReference final : public StringReference {
 public:
  explicit ListingReference(std::string name) : m_name(std::move(name)) {}

  // "key" with count 3 and who "Ada" gives "key count=3 who=Ada", so the output also shows the
  // order of the parameters.
  std::string resolve(const StringParams& params) const override {
    ++resolutions;
    std::string out = m_name;
    for (const auto& [name, value] : params) out += " " + name + "=" + value.text();
    return out;
  }
  // Differs from the resolved text by its prefix, so a test can tell an unresolved reference from
  // a resolved one.
  std::string toString() const override { return "TestString." + m_name; }

  // Mutable because `resolve` is const. Tests read it from their own key, so a value must work on
  // that object and not on a copy.
  mutable int resolutions = 0;

 private:
  std::string m_name;
};

TEST(StringValueTest, ResolvesTheLiteralElseTheReferenceElseNothing) {
  const StringDefaultResolver resolver;
  const ListingReference key("key");

  EXPECT_EQ(StringValue::string("").resolve(resolver), "");
  EXPECT_EQ(StringValue::string("Trevix").resolve(resolver), "Trevix");
  EXPECT_EQ(StringValue().resolve(resolver), "");
  EXPECT_EQ(key.resolutions, 0);

  EXPECT_EQ(StringValue::localized(key).resolve(resolver), "key");
  EXPECT_EQ(StringValue::localized(key, {{"count", 3}, {"who", "Ada"}}).resolve(resolver),
            "key count=3 who=Ada");
  // One resolution per `resolve` call on a localized value: building the value does not resolve
  // anything.
  EXPECT_EQ(key.resolutions, 2);
}

TEST(StringValueTest, TheDefaultResolverPassesNestedTextsUnresolved) {
  const ListingReference outer("outer");
  const ListingReference inner("inner");
  const StringValue value =
      StringValue::localized(outer, {{"nested", StringValue::localized(inner, {{"n", 1}})},
                                     {"bare", inner},
                                     {"literal", StringValue::string("plain")}});
  // Nested references appear in their `toString` form, and the inner parameter n=1 is missing from
  // the output. A literal has nothing to resolve and is printed as text.
  EXPECT_EQ(value.resolve(StringResolverScope::of(nullptr)),
            "outer nested=TestString.inner bare=TestString.inner literal=plain");
  EXPECT_EQ(inner.resolutions, 0);
}

// A resolver that marks what it resolved, to see which one a scope hands out.
class MarkingResolver final : public StringResolver {
 public:
  // Leaves the parameters out and marks the reference, so its output cannot be mistaken for the
  // default resolver's.
  std::string resolve(const StringReference& reference, const StringParams&) const override {
    return "marked " + reference.toString();
  }
};

TEST(StringValueTest, AScopeHandsOutItsResolverAndNoScopeTheDefault) {
  const ListingReference key("key");
  const StringResolverScope scope(std::make_shared<MarkingResolver>());
  EXPECT_EQ(StringValue::localized(key).resolve(StringResolverScope::of(&scope)),
            "marked TestString.key");
  EXPECT_EQ(StringValue::localized(key).resolve(StringResolverScope::of(nullptr)), "key");
}

TEST(StringValueTest, ParametersPrintInTheirTextForm) {
  const struct {
    StringParam param;
    std::string text;
  } cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {42, "42"},
      {std::int64_t{-7}, "-7"},
      {2.0, "2.0"},
      {0.1, "0.1"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {"text", "text"},
      {std::string("{brace}"), "{brace}"},
      {StringValue::string("literal"), "literal"},
      {StringValue(), ""},
  };
  // A whole double keeps its decimal, "2.0", where an integer prints as "42". Braces pass through
  // unchanged, and an empty value prints as nothing, unlike null.
  for (const auto& c : cases) EXPECT_EQ(c.param.text(), c.text);
}

TEST(StringValueTest, ParametersKeepTheirOrderAndNamesStayUnique) {
  StringParams params{{"b", 1}, {"a", 2}, {"b", 3}};
  params.set("c", 4);
  std::string order;
  for (const auto& [name, value] : params) order += name + value.text();
  // The second "b" replaces the value but keeps the first one's place, so the order is b3, a2 and
  // then the added c4.
  EXPECT_EQ(order, "b3a2c4");
  ASSERT_NE(params.find("a"), nullptr);
  EXPECT_EQ(params.find("z"), nullptr);
}

}  // namespace
}  // namespace trevix
