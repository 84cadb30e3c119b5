#pragma once

// The sign-in page's rules for its views, as the QML singleton `SignInRules`: the header and
// showcase sizes, the carousel's paging, the dots, the captions' runs and the texts of the
// showcase. QML binds and paints; every number comes from here.

#include <QtQml/qqmlregistration.h>
#include <QtCore/QObject>
#include <QtCore/QVariant>

namespace trevix {

class SignInRulesObject : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(SignInRules)
  QML_SINGLETON
  Q_PROPERTY(double initialPage READ initialPage CONSTANT)
  Q_PROPERTY(int slideCount READ slideCount CONSTANT)
  Q_PROPERTY(int selectMs READ selectMs CONSTANT)
  Q_PROPERTY(int paddingMs READ paddingMs CONSTANT)
  Q_PROPERTY(double artworkWidth READ artworkWidth CONSTANT)
  Q_PROPERTY(double artworkHeight READ artworkHeight CONSTANT)
  Q_PROPERTY(double compactPadding READ compactPadding CONSTANT)
  Q_PROPERTY(double compactMaxWidth READ compactMaxWidth CONSTANT)
  Q_PROPERTY(double compactHeaderGap READ compactHeaderGap CONSTANT)
  Q_PROPERTY(int ticketCycleMs READ ticketCycleMs CONSTANT)
  // The ticket queue's card views and the size of one card.
  Q_PROPERTY(int ticketSlots READ ticketSlots CONSTANT)
  Q_PROPERTY(double ticketCardWidth READ ticketCardWidth CONSTANT)
  Q_PROPERTY(double ticketCardHeight READ ticketCardHeight CONSTANT)
  // The texts of the page: {title, emailHint, continueLabel, codeHint, signInLabel, nameHint,
  // skipLabel, creationHeadline, creationPhrase, parallelHeadline, parallelPhrase, claude, codex,
  // ticketsLead, ticketsEmphasis, ticketsHeadline}, each a text value.
  Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

 public:
  using QObject::QObject;

  static double initialPage();
  static int slideCount();
  static int selectMs();
  static int paddingMs() { return 320; }
  static double artworkWidth();
  static double artworkHeight();
  static double compactPadding();
  static double compactMaxWidth();
  static double compactHeaderGap();
  static int ticketCycleMs();
  static int ticketSlots();
  static double ticketCardWidth();
  static double ticketCardHeight();
  static QVariantMap texts();

  Q_INVOKABLE double topPadding(double width) const;
  Q_INVOKABLE double targetStackAmount(double width) const;
  Q_INVOKABLE double wordmarkHeight(double width, double stackAmount) const;
  Q_INVOKABLE double headerCompression(double height) const;
  Q_INVOKABLE double compression(double width, double height) const;
  Q_INVOKABLE bool usesShowcase(bool showcaseAllowed, double availableHeight) const;
  Q_INVOKABLE bool showcaseAllowed(bool nameStep, double keyboardInset) const;
  // A negative height: not measured yet.
  Q_INVOKABLE double codeFieldAllowance(bool hasChallenge, double codeFieldHeight) const;
  Q_INVOKABLE double compactMinimumHeight(double availableHeight) const;

  Q_INVOKABLE double currentPage(int attachedPositions, const QVariant& page) const;
  Q_INVOKABLE int selectedPage(double currentPage) const;
  Q_INVOKABLE double selectPageTarget(double currentPage, int slide) const;
  // The page to jump to, or null.
  Q_INVOKABLE QVariant recenterTarget(double currentPage) const;
  Q_INVOKABLE double selectionAmount(double page, int slide) const;
  // {offset (pager widths), opacity}
  Q_INVOKABLE QVariantMap slideLayer(int slide, double page, bool reducedMotion) const;
  // {start, end}: the backdrop's two colours at a page, over the palette's surface.
  Q_INVOKABLE QVariantMap backdrop(double page, const QColor& surface) const;
  // {gap, shift, slideLeft, slideRight, slideTop, slideBottom, slideLift, headerTop, footerRaise,
  // dotsGap, dotHeight, captionGap}; a negative footer height or tallest slide: not measured.
  Q_INVOKABLE QVariantMap spacing(double width, double height, double availableHeight,
                                  double footerHeight, double tallestSlide,
                                  double codeFieldAllowance) const;
  // {height, width, color}
  Q_INVOKABLE QVariantMap dotBar(double compression, double amount, int slide,
                                 const QColor& secondaryText, const QColor& text) const;
  Q_INVOKABLE double captionFontSize(double width) const;
  // [{text, emphasis}]: the headline with its first occurrence of the phrase emphasised, or the
  // headline alone when it does not contain it.
  Q_INVOKABLE QVariantList captionRuns(const QString& headline, const QString& phrase) const;
  // The slides' dot labels in order.
  Q_INVOKABLE QVariantList dotLabels() const;
};

}  // namespace trevix
