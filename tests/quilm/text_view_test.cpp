#include "quilm/engine/quilm_services.h"
#include "quilm/scope/string_resolver_scope_item.h"
#include "quilm/text/string_reference.h"
#include "quilm/text/string_resolver.h"
#include "quilm/text/string_value.h"

#include "support/quick_fixture.h"

#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>

#include <gtest/gtest.h>

namespace trevix {
namespace {

// A text key whose template names its parameter.
class Greeting final : public StringReference {
 public:
  std::string resolve(const StringParams& params) const override {
    const StringParam* name = params.find("name");
    return "Hello, " + (name ? name->text() : std::string("{name}"));
  }
  std::string toString() const override { return "Test.greeting"; }
};

// Marks what it resolved, so a test sees which resolver a view used.
class MarkingResolver final : public StringResolver {
 public:
  std::string resolve(const StringReference& reference, const StringParams& params) const override {
    return "[" + reference.resolve(params) + "]";
  }
};

class TextViewTest : public test::QuickFixture {
 protected:
  TextViewTest() {
    // A fixture of its own: the engine's resolver is given when the services are installed.
    engine = std::make_unique<QQmlEngine>();
    QuilmServices::Options options;
    options.clock = &clock;
    options.appearance.watchPortal = false;
    options.resolver = std::make_shared<MarkingResolver>();
    services = &QuilmServices::install(*engine, std::move(options));
  }

  Greeting greeting;
};

TEST_F(TextViewTest, ResolvesValuesThroughTheNearestScopeOrTheDefaultResolver) {
  QQuickItem* root = show(QStringLiteral(R"(
    Item {
      property var value
      property alias inside: inside.text
      property alias outside: outside.text
      StringResolverScope { Text { id: inside; value: parent.parent.value } }
      Text { id: outside; value: parent.value }
    })"));
  ASSERT_NE(root, nullptr);
  const StringValue value = StringValue::localized(greeting, StringParams{{"name", "Ada"}});
  root->setProperty("value", QVariant::fromValue(value));
  EXPECT_EQ(root->property("inside").toString(), QStringLiteral("[Hello, Ada]"));
  EXPECT_EQ(root->property("outside").toString(), QStringLiteral("Hello, Ada"));

  root->setProperty("value", QVariant::fromValue(StringValue::string("")));
  EXPECT_EQ(root->property("inside").toString(), QString());
  root->setProperty("value", QStringLiteral("plain"));
  EXPECT_EQ(root->property("outside").toString(), QStringLiteral("plain"));
  root->setProperty("value", QVariant::fromValue(StringValue()));
  EXPECT_EQ(root->property("inside").toString(), QString());
}

// A delegate's texts are resolved while it is made, before it is placed under its scope: they
// take the engine's resolver, which every scope hands on (the application's resolves nested
// texts, which the default one leaves as keys).
TEST_F(TextViewTest, ADelegateMadeBeforeItIsPlacedResolvesThroughTheEnginesResolver) {
  engine->rootContext()->setContextProperty(
      QStringLiteral("testValue"),
      QVariant::fromValue(StringValue::localized(greeting, StringParams{{"name", "Ada"}})));
  QQuickItem* root = show(QStringLiteral(R"(
    Item {
      StringResolverScope {
        Column {
          Repeater {
            model: 1
            Row { Text { objectName: "delegate-text"; value: testValue } }
          }
        }
      }
    })"));
  ASSERT_NE(root, nullptr);
  QObject* text = test::findNamed(root, QStringLiteral("delegate-text"));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->property("text").toString(), QStringLiteral("[Hello, Ada]"));
}

TEST_F(TextViewTest, TheTextStyleMergesOverTheDefaultOfItsPlace) {
  QQuickItem* root = show(QStringLiteral(R"(
    DefaultTextStyle {
      style: Quilm.textStyle(18, 600, "red")
      property alias label: label
      Text { id: label; value: "Styled"; style: Quilm.textStyle(0, 0, "blue") }
    })"));
  auto* label = root->property("label").value<QQuickItem*>();
  EXPECT_EQ(label->property("color").value<QColor>(), QColor(Qt::blue));
  EXPECT_EQ(label->property("font").value<QFont>().pixelSize(), 18);
  EXPECT_EQ(label->property("font").value<QFont>().weight(), QFont::DemiBold);
}

}  // namespace
}  // namespace trevix
