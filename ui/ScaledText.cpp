#include "ScaledText.h"

#include <QCheckBox>
#include <QMenu>
#include <QMessageBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QImage>
#include <QMutex>
#include <QPaintDevice>
#include <QPainter>
#include <QRadioButton>
#include <QStyleOptionButton>
#include <QStyleOptionFocusRect>
#include <QStyleOptionMenuItem>
#include <QStyleOptionViewItem>
#include <cmath>
#include <map>
#include <tuple>

#include "WindowParts.h"

namespace twinsift {

namespace {

constexpr char kBitmapFamily[] = "MS Sans Serif";

// How text of one size of the bitmap face is drawn at one scale.
struct ScaledFace {
  bool strike = false;  // true: `font` is a strike, drawn at device pixels
  QFont font;           // the strike, or the scalable face at logical size
};

bool IsBitmapFace(const QFont& font) {
  return font.pixelSize() > 0 && font.family() == QLatin1String(kBitmapFamily) &&
         QFontInfo(font).family() == QLatin1String(kBitmapFamily);
}

// A scalable sans-serif face whose cells are as tall as those of `font`
// (the bitmap face), at the logical size.
QFont ScalableFace(const QFont& font) {
  QFont scalable(font);
  scalable.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
  scalable.setPixelSize(100);
  const qreal heightPerPixel = QFontMetricsF(scalable).height() / 100.0;
  scalable.setPixelSize(qMax(1, qRound(QFontMetricsF(font).height() / heightPerPixel)));
  return scalable;
}

// The face for `font` (the bitmap face) at device pixel ratio `ratio`: the
// strike whose cell height is within one device pixel of the scaled cell
// height, else a scalable sans-serif face whose cells are as tall as the
// bitmap's at the logical size.
ScaledFace FaceFor(const QFont& font, qreal ratio) {
  // The strike's pixel size found for each size, style and ratio; 0: none.
  // (Plain numbers: fonts must not outlive the application.)
  static QMutex mutex;
  static std::map<std::tuple<int, bool, bool, int>, int> strikes;
  const auto key = std::make_tuple(font.pixelSize(), font.bold(), font.italic(), qRound(ratio * 1000));
  int found = 0;
  {
    QMutexLocker lock(&mutex);
    if (const auto it = strikes.find(key); it != strikes.end()) {
      found = it->second;
    } else {
      const qreal cell = QFontMetricsF(font).height() * ratio;
      const int guess = qRound(font.pixelSize() * ratio);
      for (int size = qMax(1, guess - 3); size <= guess + 3 && found == 0; ++size) {
        QFont strike(font);
        strike.setPixelSize(size);
        // A bitmap family answers a size it lacks with its nearest strike.
        const QFontInfo info(strike);
        if (info.pixelSize() == size && info.family() == QLatin1String(kBitmapFamily) &&
            std::abs(QFontMetricsF(strike).height() - cell) <= 1.0)
          found = size;
      }
      strikes.emplace(key, found);
    }
  }
  ScaledFace face;
  face.strike = found != 0;
  if (face.strike) {
    face.font = font;
    face.font.setPixelSize(found);
  } else {
    face.font = ScalableFace(font);
  }
  return face;
}

// True while a push button's label is drawn (on the thread that draws it).
thread_local bool keepTextWidth = false;

}  // namespace

namespace {

// How text of the bitmap face is drawn at a scale: with which face, and
// how wide (in logical pixels) it comes out.
struct TextPlan {
  bool strike = false;  // true: `font` is a strike, drawn at device pixels
  QFont font;
  qreal width = 0;
};

// The plan for `text` in `font` (the bitmap face) at `ratio`, in a
// rectangle `width` wide; `keep`: the text is a button's. The window laid
// the text out in the unscaled face's widths, and text that overruns its
// rectangle is cut off. The text keeps the room it has unscaled: all of
// its rectangle where it is alone there (a label, a check box's text), but
// only its own width on a button, whose margins stay as they are unscaled.
// A strike's text that would not fit its room is drawn in the scalable face
// instead; a strike, the face's own drawing at that size, may come out a
// little wider than the unscaled text.
TextPlan PlanText(const QFont& font, qreal ratio, qreal width, int flags, const QString& text, bool keep) {
  const ScaledFace face = FaceFor(font, ratio);
  const qreal room = QFontMetricsF(font).boundingRect(QRectF(), flags, text).width();
  const qreal space = keep ? room + 1 : qMax(room, width);
  const qreal strikeSpace = keep ? qMin(room * 1.05 + 1, qMax(room, width)) : space;
  TextPlan plan;
  if (face.strike) {
    const qreal strikeWidth = QFontMetricsF(face.font).boundingRect(QRectF(), flags, text).width();
    if (strikeWidth <= strikeSpace * ratio) {
      plan.strike = true;
      plan.font = face.font;
      plan.width = strikeWidth / ratio;
      return plan;
    }
  }
  // A text that is wider in the scalable face than its room is narrowed
  // to it, so that it still fits its place (a button's face, a group box's
  // title); a text that has the room keeps the face's own widths.
  plan.font = face.strike ? ScalableFace(font) : face.font;
  const qreal wide = QFontMetricsF(plan.font).boundingRect(QRectF(), flags, text).width();
  plan.width = wide;
  if (wide > space && space > 0) {
    plan.font.setStretch(qMax(50, qFloor(100 * space / wide)));
    plan.width = space;
  }
  return plan;
}

}  // namespace

bool DrawScaledText(QPainter& painter, const QRectF& rect, int flags, const QString& text) {
  const QPaintDevice* device = painter.device();
  if (device == nullptr) return false;
  const qreal ratio = device->devicePixelRatio();
  if (qFuzzyCompare(ratio, qreal(1)) || text.isEmpty() || !IsBitmapFace(painter.font())) return false;
  const TextPlan plan = PlanText(painter.font(), ratio, rect.width(), flags, text, keepTextWidth);
  if (!plan.strike) {
    painter.save();
    painter.setFont(plan.font);
    painter.drawText(rect, flags, text);
    painter.restore();
    return true;
  }
  // The strike is drawn unscaled into an image of device pixels, which is
  // then placed one image pixel to one device pixel.
  const QRect box(0, 0, qCeil(rect.width() * ratio), qCeil(rect.height() * ratio));
  QImage image(box.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    p.setFont(plan.font);
    p.setPen(painter.pen());
    p.drawText(box, flags, text);
  }
  image.setDevicePixelRatio(ratio);
  painter.drawImage(rect.topLeft(), image);
  return true;
}

void TWindowStyle::drawItemText(QPainter* painter, const QRect& rect, int flags, const QPalette& pal,
                                bool enabled, const QString& text, QPalette::ColorRole textRole) const {
  if (painter != nullptr && !text.isEmpty()) {
    const QPen saved = painter->pen();
    if (textRole != QPalette::NoRole) painter->setPen(QPen(pal.brush(textRole), saved.widthF()));
    const bool drawn = DrawScaledText(*painter, rect, flags, text);
    painter->setPen(saved);
    if (drawn) return;
  }
  QProxyStyle::drawItemText(painter, rect, flags, pal, enabled, text, textRole);
}

QRect TWindowStyle::subElementRect(SubElement element, const QStyleOption* option, const QWidget* widget) const {
  QRect rect = QProxyStyle::subElementRect(element, option, widget);
  if (element != SE_CheckBoxFocusRect && element != SE_RadioButtonFocusRect) return rect;
  // The frame goes round the text as drawn, which may be wider scaled.
  const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
  if (button == nullptr || widget == nullptr || button->text.isEmpty() || !IsBitmapFace(widget->font())) return rect;
  const qreal ratio = widget->devicePixelRatioF();
  if (qFuzzyCompare(ratio, qreal(1))) return rect;
  const QRect contents = QProxyStyle::subElementRect(
      element == SE_CheckBoxFocusRect ? SE_CheckBoxContents : SE_RadioButtonContents, option, widget);
  const int flags = int(visualAlignment(button->direction, Qt::AlignLeft | Qt::AlignVCenter)) | Qt::TextShowMnemonic;
  const qreal room = QFontMetricsF(widget->font()).boundingRect(QRectF(), flags, button->text).width();
  const qreal drawn = PlanText(widget->font(), ratio, contents.width(), flags, button->text, false).width;
  if (drawn > room) rect.setRight(qMin(rect.right() + qCeil(drawn - room), widget->rect().right()));
  return rect;
}

void TWindowStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                 const QWidget* widget) const {
  if (element != PE_FrameFocusRect || option == nullptr || painter == nullptr) {
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    return;
  }
  const auto* focus = qstyleoption_cast<const QStyleOptionFocusRect*>(option);
  QColor behind = focus != nullptr ? focus->backgroundColor : QColor();
  if (!behind.isValid()) behind = option->palette.color(QPalette::Window);
  const QColor dots(behind.red() ^ 0xFF, behind.green() ^ 0xFF, behind.blue() ^ 0xFF);
  QRect r = option->rect;
  // A check or radio box's frame goes round its text as drawn (the base
  // style places it without asking this style).
  const auto* box = qobject_cast<const QAbstractButton*>(widget);
  const bool check = qobject_cast<const QCheckBox*>(widget) != nullptr;
  if (box != nullptr && (check || qobject_cast<const QRadioButton*>(widget) != nullptr)) {
    QStyleOptionButton button;
    button.QStyleOption::operator=(*option);
    button.rect = widget->rect();
    button.text = box->text();
    const QRect around = subElementRect(check ? SE_CheckBoxFocusRect : SE_RadioButtonFocusRect, &button, widget);
    if (around.right() > r.right()) r.setRight(around.right());
  }
  if (r.width() < 1 || r.height() < 1) return;
  painter->save();
  painter->setPen(Qt::NoPen);
  painter->setBrush(QBrush(dots, Qt::Dense4Pattern));
  painter->setBrushOrigin(r.topLeft());
  painter->drawRect(QRect(r.left(), r.top(), r.width(), 1));
  painter->drawRect(QRect(r.left(), r.bottom(), r.width(), 1));
  painter->drawRect(QRect(r.left(), r.top(), 1, r.height()));
  painter->drawRect(QRect(r.right(), r.top(), 1, r.height()));
  painter->restore();
}

void TWindowStyle::polish(QWidget* widget) {
  QProxyStyle::polish(widget);
  if ((qobject_cast<QMenu*>(widget) != nullptr || qobject_cast<QMessageBox*>(widget) != nullptr) &&
      !widget->testAttribute(Qt::WA_SetFont)) {
    widget->setFont(SansFont(11));
  }
}

QSize TWindowStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                     const QWidget* widget) const {
  QSize needed = QProxyStyle::sizeFromContents(type, option, size, widget);
  const auto* entry = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
  if (type != CT_MenuItem || entry == nullptr || widget == nullptr ||
      qFuzzyCompare(widget->devicePixelRatioF(), qreal(1)) || !IsBitmapFace(entry->font)) {
    return needed;
  }
  const QString text = entry->text.left(entry->text.indexOf(QLatin1Char('\t')));
  const int flags = Qt::TextShowMnemonic | Qt::TextSingleLine;
  const qreal extra = QFontMetricsF(ScalableFace(entry->font)).boundingRect(QRectF(), flags, text).width() -
                      QFontMetricsF(entry->font).boundingRect(QRectF(), flags, text).width();
  if (extra > 0) needed.rwidth() += qCeil(extra);
  return needed;
}

int TWindowStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                            QStyleHintReturn* returnData) const {
  if (hint == SH_MessageBox_TextInteractionFlags) return Qt::NoTextInteraction;
  return QProxyStyle::styleHint(hint, option, widget, returnData);
}

void TWindowStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                               const QWidget* widget) const {
  if (element == CE_PushButtonLabel) {
    const bool outer = keepTextWidth;
    keepTextWidth = true;
    QProxyStyle::drawControl(element, option, painter, widget);
    keepTextWidth = outer;
    return;
  }
  // A menu item's text is drawn by the base style itself, not through
  // drawItemText: scaled, it gets the scalable face of the same cell height
  // (a strike can't be placed there one device pixel to one font pixel).
  if (const auto* entry = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
      element == CE_MenuItem && entry != nullptr && painter != nullptr && painter->device() != nullptr &&
      !qFuzzyCompare(painter->device()->devicePixelRatio(), qreal(1)) && IsBitmapFace(entry->font)) {
    QStyleOptionMenuItem scaled(*entry);
    scaled.font = ScalableFace(entry->font);
    scaled.fontMetrics = QFontMetrics(scaled.font);
    QProxyStyle::drawControl(element, &scaled, painter, widget);
    return;
  }
  const auto* item = qstyleoption_cast<const QStyleOptionViewItem*>(option);
  if (element != CE_ItemViewItem || item == nullptr || painter == nullptr || item->text.isEmpty() ||
      painter->device() == nullptr || qFuzzyCompare(painter->device()->devicePixelRatio(), qreal(1)) ||
      !IsBitmapFace(item->font)) {
    QProxyStyle::drawControl(element, option, painter, widget);
    return;
  }
  // The row without its text (background, icon, focus), then the text in
  // the place the base style gives it.
  const QRect textRect = subElementRect(SE_ItemViewItemText, item, widget);
  QStyleOptionViewItem bare(*item);
  bare.text.clear();
  QProxyStyle::drawControl(element, &bare, painter, widget);

  const QPalette::ColorGroup group = !(item->state & State_Enabled) ? QPalette::Disabled
                                     : (item->state & State_Active) ? QPalette::Active
                                                                     : QPalette::Inactive;
  const int margin = pixelMetric(PM_FocusFrameHMargin, item, widget) + 1;
  const QRect area = textRect.adjusted(margin, 0, -margin, 0);
  const QString shown = item->fontMetrics.elidedText(item->text, item->textElideMode, area.width());
  painter->save();
  painter->setFont(item->font);
  painter->setPen(item->palette.color(group, (item->state & State_Selected) ? QPalette::HighlightedText
                                                                             : QPalette::Text));
  DrawScaledText(*painter, area, int(item->displayAlignment) | Qt::TextSingleLine, shown);
  painter->restore();
}

}  // namespace twinsift
