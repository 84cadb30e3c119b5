/*
 * Declares a QML singleton that joins two kinds of access. Values that stay the same for the whole
 * run are CONSTANT properties backed by static getters, and answers that depend on a view's
 * situation are invokable const methods taking that situation as arguments. The object has no
 * fields, so a view passes in what it knows, such as widths, indexes or the current selection, and
 * keeps the result itself. Enum results cross as strings and structured ones as maps or lists,
 * which makes those names and keys part of the interface with QML.
 */
#pragma once

// The agent preferences views' numbers and small rules for QML (the singleton
// `AgentPreferencesRules`): the views lay out, animate and paint with these and never repeat them.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>
#include <QtGui/QColor>

namespace trevix {

// The QML engine makes the instance itself, which needs a constructor callable without arguments;
// the inherited QObject constructors and the absence of fields allow that. A new constant needs
// three parts: the Q_PROPERTY line, the static getter it names after READ, and the getter's body.
// CONSTANT promises that the value does not change, so bindings are not evaluated again. A value
// that can change while the program runs would need a NOTIFY signal instead.
class AgentPreferencesRulesObject : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(AgentPreferencesRules)
  QML_SINGLETON
  Q_PROPERTY(double markSize READ markSize CONSTANT)
  Q_PROPERTY(double actionMaximumHeight READ actionMaximumHeight CONSTANT)
  Q_PROPERTY(double captionSize READ captionSize CONSTANT)
  Q_PROPERTY(double statusTextSize READ statusTextSize CONSTANT)
  Q_PROPERTY(double dotSize READ dotSize CONSTANT)
  Q_PROPERTY(double noticeTextSize READ noticeTextSize CONSTANT)
  Q_PROPERTY(double descriptionSize READ descriptionSize CONSTANT)
  Q_PROPERTY(int descriptionMaximumLines READ descriptionMaximumLines CONSTANT)
  Q_PROPERTY(double offSelectorOpacity READ offSelectorOpacity CONSTANT)
  Q_PROPERTY(double selectorLabelSize READ selectorLabelSize CONSTANT)
  Q_PROPERTY(double selectorLabelInset READ selectorLabelInset CONSTANT)
  Q_PROPERTY(QColor notReadyColor READ notReadyColor CONSTANT)
  Q_PROPERTY(double toggleWidthWithAuto READ toggleWidthWithAuto CONSTANT)
  Q_PROPERTY(double toggleWidth READ toggleWidth CONSTANT)
  Q_PROPERTY(double toggleMarkSize READ toggleMarkSize CONSTANT)
  Q_PROPERTY(QString unavailableCardText READ unavailableCardText CONSTANT)
  Q_PROPERTY(double buttonHeight READ buttonHeight CONSTANT)
  Q_PROPERTY(double buttonLabelSize READ buttonLabelSize CONSTANT)
  Q_PROPERTY(int buttonLabelWeight READ buttonLabelWeight CONSTANT)
  Q_PROPERTY(double warningSize READ warningSize CONSTANT)
  Q_PROPERTY(double warningGap READ warningGap CONSTANT)
  Q_PROPERTY(double buttonMarkSize READ buttonMarkSize CONSTANT)
  Q_PROPERTY(double buttonMarkGap READ buttonMarkGap CONSTANT)
  Q_PROPERTY(double boltSize READ boltSize CONSTANT)
  Q_PROPERTY(double boltGap READ boltGap CONSTANT)
  Q_PROPERTY(double chevronGap READ chevronGap CONSTANT)
  Q_PROPERTY(double chevronSize READ chevronSize CONSTANT)
  Q_PROPERTY(double compactIconSize READ compactIconSize CONSTANT)
  Q_PROPERTY(QColor warningColor READ warningColor CONSTANT)
  Q_PROPERTY(double ladderGap READ ladderGap CONSTANT)
  Q_PROPERTY(double summarySize READ summarySize CONSTANT)
  Q_PROPERTY(int summaryMaximumLines READ summaryMaximumLines CONSTANT)
  Q_PROPERTY(double performanceLabelSize READ performanceLabelSize CONSTANT)
  Q_PROPERTY(double performanceLabelInset READ performanceLabelInset CONSTANT)
  Q_PROPERTY(double thumbSize READ thumbSize CONSTANT)
  Q_PROPERTY(double performanceControlHeight READ performanceControlHeight CONSTANT)
  Q_PROPERTY(double performanceGlowRoom READ performanceGlowRoom CONSTANT)
  Q_PROPERTY(double performanceInputInset READ performanceInputInset CONSTANT)
  Q_PROPERTY(double performanceThumbTop READ performanceThumbTop CONSTANT)
  Q_PROPERTY(int performanceGlideMs READ performanceGlideMs CONSTANT)
  Q_PROPERTY(double fastModeButtonSize READ fastModeButtonSize CONSTANT)
  Q_PROPERTY(double fastModeIconSize READ fastModeIconSize CONSTANT)
  Q_PROPERTY(QColor fastModeActiveColor READ fastModeActiveColor CONSTANT)
  Q_PROPERTY(int fastModePulseMs READ fastModePulseMs CONSTANT)
  Q_PROPERTY(double settingsNoticeIconSize READ settingsNoticeIconSize CONSTANT)
  Q_PROPERTY(double settingsNoticeTextSize READ settingsNoticeTextSize CONSTANT)
  Q_PROPERTY(double settingsSheetHeightFraction READ settingsSheetHeightFraction CONSTANT)
  // TicketWorkProfileSheetView::texts.
  Q_PROPERTY(QVariantMap ticketWorkProfileTexts READ ticketWorkProfileTexts CONSTANT)
  // Text values.
  Q_PROPERTY(QVariant aiModeText READ aiModeText CONSTANT)
  Q_PROPERTY(QVariant claudeText READ claudeText CONSTANT)
  Q_PROPERTY(QVariant codexText READ codexText CONSTANT)
  Q_PROPERTY(QVariant automaticText READ automaticText CONSTANT)
  Q_PROPERTY(QVariant usingDefaultText READ usingDefaultText CONSTANT)
  Q_PROPERTY(QVariant resetTierText READ resetTierText CONSTANT)
  Q_PROPERTY(QVariant ladderUnavailableText READ ladderUnavailableText CONSTANT)
  Q_PROPERTY(QVariant unavailableChoiceText READ unavailableChoiceText CONSTANT)
  Q_PROPERTY(QVariant modelCaption READ modelCaption CONSTANT)
  Q_PROPERTY(QVariant reasoningCaption READ reasoningCaption CONSTANT)
  Q_PROPERTY(QVariant modelFieldHint READ modelFieldHint CONSTANT)

 public:
  using QObject::QObject;

  // The getters are static because they use no instance data, so C++ code can call them without
  // the QML singleton.
  static double markSize();
  static double actionMaximumHeight();
  static double captionSize();
  static double statusTextSize();
  static double dotSize();
  static double noticeTextSize();
  static double descriptionSize();
  static int descriptionMaximumLines();
  static double offSelectorOpacity();
  static double selectorLabelSize();
  static double selectorLabelInset();
  // Colours are given as QColor, so QML can assign them to a colour property without parsing.
  static QColor notReadyColor();
  static double toggleWidthWithAuto();
  static double toggleWidth();
  static double toggleMarkSize();
  static QString unavailableCardText();
  // The button numbers from here to compactIconSize(), and warningColor(), come from
  // AiModeButtonLayout. The same class answers aiModeExpandedWidth and aiModeShowsCompact, so
  // painting and measuring share one source.
  static double buttonHeight();
  static double buttonLabelSize();
  static int buttonLabelWeight();
  static double warningSize();
  static double warningGap();
  static double buttonMarkSize();
  static double buttonMarkGap();
  static double boltSize();
  static double boltGap();
  static double chevronGap();
  static double chevronSize();
  static double compactIconSize();
  static QColor warningColor();
  // The ladder and summary values belong to WorkTierCardRules, which also decides ladderToggled.
  static double ladderGap();
  static double summarySize();
  static int summaryMaximumLines();
  static double performanceLabelSize();
  static double performanceLabelInset();
  static double thumbSize();
  static double performanceControlHeight();
  static double performanceGlowRoom();
  static double performanceInputInset();
  static double performanceThumbTop();
  // An int, in milliseconds, as QML animation durations are whole numbers; fastModePulseMs()
  // follows the same rule.
  static int performanceGlideMs();
  static double fastModeButtonSize();
  static double fastModeIconSize();
  static QColor fastModeActiveColor();
  static int fastModePulseMs();
  static double settingsNoticeIconSize();
  static double settingsNoticeTextSize();
  // A share of a height and not a length like the sizes above, so the view has to multiply it by
  // the height it has.
  static double settingsSheetHeightFraction();
  // Returned by value, so a caller that changes its map does not affect what others read.
  static QVariantMap ticketWorkProfileTexts();
  // The text getters from here to modelFieldHint() return a QVariant around a text value, not a
  // QString, so QML has to hand it to something that understands such values.
  // unavailableCardText() is the plain string among the texts.
  static QVariant aiModeText();
  static QVariant claudeText();
  static QVariant codexText();
  static QVariant automaticText();
  static QVariant usingDefaultText();
  static QVariant resetTierText();
  static QVariant ladderUnavailableText();
  static QVariant unavailableChoiceText();
  static QVariant modelCaption();
  static QVariant reasoningCaption();
  static QVariant modelFieldHint();

  // AiModeButtonLayout::expandedWidth.
  Q_INVOKABLE double aiModeExpandedWidth(double labelWidth, bool fast, bool showsBackend,
                                         bool showsWarning) const;
  // True when the button should take its compact form. The needed width is passed in and not
  // computed here, so it must be measured for the same label and flags that the button is about to
  // show; an outdated width would pick the wrong form.
  Q_INVOKABLE bool aiModeShowsCompact(double availableWidth, double neededWidth) const;
  // "warning", "mark" or "tune".
  Q_INVOKABLE QString aiModeCompactIcon(bool showsWarning, bool hasBackend) const;
  // A text value: the label when not empty, else the stop's text.
  Q_INVOKABLE QVariant aiModeLabel(const QString& stopKey, const QString& label) const;
  // A text value of a stop of either ladder.
  Q_INVOKABLE QVariant stopLabel(const QString& key) const;
  // The label colour of the stop at `index`: "before", "centre" or "after" the centre stop.
  Q_INVOKABLE QString performanceHighlight(int index, int centreIndex) const;
  // Expects a name from performanceHighlight. Any name but "before" and "after" gives an invalid
  // colour, so the view has to supply its own colour for the centre stop.
  Q_INVOKABLE QColor performanceHighlightColor(const QString& highlight) const;
  // The knob's halo for SelectorThumb's `shadows`: none away from the centre stop.
  Q_INVOKABLE QVariantList knobShadows(bool isLight, double phase, double position,
                                       double centreIndex) const;
  // The performance control's animation periods for a selection (not clamped):
  // { animated, energyMs, driftMs }.
  Q_INVOKABLE QVariantMap performanceTiming(int count, int centreIndex, int selectedIndex,
                                            bool fast) const;
  // The thumb's left edge for a control `width` wide with `count` stops. `position` is fractional,
  // so the thumb can be placed between stops while it moves.
  Q_INVOKABLE double performanceThumbLeft(double width, double position, int count) const;
  // The fast mode bolt's glow at `value` (0 to 1) of its pulse: { pulse, under, over }, the
  // opacities of the blurred bolt under and over the icon.
  Q_INVOKABLE QVariantMap fastModeGlow(double value, bool isLight) const;
  // The composer's AI mode sheet at a stop, whose choices go nowhere (the agent inspection's),
  // a child of `parent`.
  Q_INVOKABLE QObject* presetSheet(int stopIndex, bool fast, QObject* parent) const;
  // Turns an option's id into the text shown for it; the id itself stays the value to pass back.
  Q_INVOKABLE QString formatLabel(const QString& option) const;
  // The toggle's value for the selection, where "" means that nothing is selected. `allowsAuto`
  // tells the rule whether the automatic choice is offered.
  Q_INVOKABLE QString toggleValue(const QString& selected, bool allowsAuto) const;
  // The ladder's expanded stop after a tap on `stop` ("" for none).
  Q_INVOKABLE QString ladderToggled(const QString& expanded, const QString& stop) const;
};

}  // namespace trevix
