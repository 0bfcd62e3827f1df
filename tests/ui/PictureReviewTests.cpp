// Similar pictures in the review, driven as a user would: real widgets,
// real files in a temporary tree, disposal's own review loop; the
// pictures' facts filled in by hand and their thumbnails decoded by a
// recording decoder or by the window's own.
#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QImage>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTextDocument>
#include <QTimer>
#include <QToolTip>
#include <QtTest>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

#include "../disposal/PictureFixture.h"
#include "DeleteForm.h"
#include "PictureReview.h"
#include "PictureThumbnails.h"
#include "PreferencesForm.h"
#include "QtMessageBoxes.h"
#include "RecordingHelpEngine.h"

using namespace twinsift;
using namespace twinsift::test;

namespace {

// A photograph-like picture: a sky, a sun and a hill, `variant` moving the
// sun, in `format` ("PNG", "JPG").
std::string PictureBytes(int width, int height, const char* format, int variant = 0) {
  // Paints a sky gradient, a sun and a hill, then encodes the image to bytes at quality 85. With
  // width 100 and variant 1, the sun's centre sits at x = 100 × 0.4 = 40 rather than 30.
  QImage image(width, height, QImage::Format_RGB888);
  QPainter p(&image);
  QLinearGradient sky(0, 0, 0, height);
  sky.setColorAt(0, QColor(40, 90, 200));
  sky.setColorAt(1, QColor(200, 220, 255));
  p.fillRect(image.rect(), sky);
  p.setBrush(QColor(250, 200, 40));
  p.setPen(Qt::NoPen);
  p.drawEllipse(QPointF(width * (0.3 + 0.1 * variant), height * 0.3), width * 0.1, width * 0.1);
  p.setBrush(QColor(40, 140, 60));
  // The hill's centre is below the bottom edge (1.2 × height), so only its upper arc shows.
  p.drawEllipse(QPointF(width * 0.5, height * 1.2), width * 0.8, height * 0.6);
  p.end();
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  // If saving fails, the buffer stays empty and the returned string is empty.
  image.save(&buffer, format, 85);
  return bytes.toStdString();
}

// Answers every decode with a small grey picture, and counts the calls.
class RecordingDecoder : public PictureDecoder {
 public:
  // Read by the tooltip test to show that a thumbnail is decoded only once.
  int calls = 0;
  DecodeOutcome decode(int, unsigned maxSide, bool) override {
    ++calls;
    DecodeOutcome out;
    out.Decoded = true;
    // The shrunk width is the smaller of maxSide and 8, so any side of 8 or more gives the 8 × 6
    // image that the tooltip test expects. Pixels holds ShrunkWidth × 6 bytes, all 128.
    out.Picture = {4000, 3000, std::min(maxSide, 8u), 6, 1, {}};
    out.Picture.Pixels.assign(std::size_t(out.Picture.ShrunkWidth) * 6, 128);
    return out;
  }
};

// Runs `act` on the first application-modal window of type T that shows
// up; gives up after five seconds. A review `act` leaves open is cancelled.
template <typename T>
void WhenModal(std::function<void(T*)> act) {
  // The timer and counter live on the heap because the lambda outlives this call. The last tick
  // frees them.
  auto* poll = new QTimer;
  auto* waited = new int(0);
  poll->setInterval(20);
  QObject::connect(poll, &QTimer::timeout, [poll, waited, act] {
    auto* window = qobject_cast<T*>(QApplication::activeModalWidget());
    // Polls every 20 ms for up to 250 ticks, which is five seconds, before acting with whatever
    // window it found.
    if (window == nullptr && ++*waited < 250) return;
    // Stops polling before `act` runs, so a nested modal loop inside `act` cannot fire this tick
    // again.
    poll->stop();
    poll->deleteLater();
    delete waited;
    // On failure, QVERIFY returns from the lambda and `act` never runs.
    QVERIFY(window != nullptr);
    act(window);
    // Only a review form still showing is rejected. A message box is left for `act` to answer.
    if (auto* dialog = qobject_cast<QDialog*>(window); dialog && dialog->isVisible() && qobject_cast<TDeleteForm*>(window)) {
      dialog->done(QDialog::Rejected);
    }
  });
  poll->start();
}

// Clicks the centre of the row's rectangle in the viewport. Ctrl as `mods` adds to the selection.
void ClickLine(TDeleteForm* d, int row, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QListWidget* list = d->FilesListBox;
  QTest::mouseClick(list->viewport(), Qt::LeftButton, mods, list->visualItemRect(list->item(row)).center());
}

// Opens the list's context menu on `row` and triggers the action named
// `name`; false when the menu has none.
bool UseRule(TDeleteForm* d, int row, const char* name) {
  bool found = false;
  // The zero timer runs once the event loop turns, which may be inside the menu's own loop while
  // the menu shows. With no popup active it does nothing, and `found` stays false.
  QTimer::singleShot(0, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (menu == nullptr) return;
    QAction* action = menu->findChild<QAction*>(QString::fromLatin1(name));
    // The menu closes before the action triggers. An absent or disabled action leaves `found`
    // false.
    menu->close();
    if (action != nullptr && action->isEnabled()) {
      found = true;
      action->trigger();
    }
  });
  QListWidget* list = d->FilesListBox;
  const QPoint at = list->visualItemRect(list->item(row)).center();
  QContextMenuEvent e(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
  QApplication::sendEvent(list->viewport(), &e);
  // Gives the queued check its turn before `found` is read, in case the menu did not run a loop of
  // its own.
  QCoreApplication::processEvents();
  return found;
}

// Indices are collected in ascending order, so they compare directly with literal vectors.
std::vector<int> Highlighted(const TDeleteForm* d) {
  std::vector<int> on;
  for (std::size_t i = 0; i < d->lineCount(); ++i) {
    if (d->isLineHighlighted(i)) on.push_back(int(i));
  }
  return on;
}

// One similar-pictures group: tall (2000 x 1500, kept), wide (2000 x 1500,
// fewer bytes), small and copy (800 x 600, the same bytes), in the review
// in that order. (The facts are the search's word; the files' own pictures
// are smaller, and only the thumbnails show them.)
struct PictureReviewRun {
  // small and copy are drawn with the same arguments, giving the same bytes. tall is the same
  // scene at a larger size, and wide has its sun moved and is a PNG.
  PictureTree tree{{{"small", PictureBytes(80, 60, "JPG"), 800, 600, 3, 40},
                    {"wide", PictureBytes(100, 75, "PNG", 1), 2000, 1500, 0, 30},
                    {"tall", PictureBytes(400, 300, "JPG"), 2000, 1500, 0, 20},
                    {"copy", PictureBytes(80, 60, "JPG"), 800, 600, 3, 5}}};
  FakeFileOps files;
  // The trash folder lives inside the temporary tree, so nothing leaves it.
  FolderTrash trash{tree.t.mkdir(".bin")};
  QtMessageBoxes boxes;
  FakeMessages answered;
  // Points at the real boxes, so questions appear as QMessageBox windows that WhenModal can find.
  MessageBoxes* messages = &boxes;
  // With no decoder set, the form gets null, and tooltips are checked for their text only.
  PictureDecoder* decoder = nullptr;

  // PromptLog makes the review show. The factory gives each form the run's boxes and decoder.
  DisposalReport run() {
    SearchOptions options;
    options.PromptLog = true;
    const DisposalServices services{*messages,
                                    files,
                                    trash,
                                    [this] {
                                      auto form = std::make_unique<TDeleteForm>();
                                      form->setMessages(messages);
                                      form->setPictureDecoder(decoder);
                                      return form;
                                    },
                                    DateTimeSeparators{},
                                    {},
                                    nullptr,
                                    nullptr,
                                    &tree.facts};
    // Blocks in the form's modal loop, which is where the WhenModal timers act.
    return ProcessDuplicateGroups(tree.groups, options, services);
  }
};

}  // namespace

class PictureReviewTests : public QObject {
  Q_OBJECT
 private slots:
  void linesSayPicturesAndTheirSizes();
  void tooltipShowsTheThumbnailDecodedOnce();
  void windowDecoderShrinksAndRefusesBrokenFiles();
  void ruleKeepsTheLargestPicture();
  void okAsksOnceNoByDefaultAndNoRemovesNothing();
  void preferencesOfferTheSearch();
  void screenshot();
};

void PictureReviewTests::linesSayPicturesAndTheirSizes() {
  PictureReviewRun r;
  bool checked = false;
  WhenModal<TDeleteForm>([&](TDeleteForm* d) {
    QListWidget* list = d->findChild<QListWidget*>(QStringLiteral("FilesListBox"));
    QVERIFY(list != nullptr);
    // Five lines for four pictures; only rows 0 to 3 are checked by name.
    QCOMPARE(list->count(), 5);
    QVERIFY2(list->item(0)->text().endsWith(QStringLiteral("  2000 x 1500  similar pictures (same bytes: 3 = 4)")),
             qPrintable(list->item(0)->text()));
    // The kept picture, tall, comes first.
    QVERIFY(list->item(0)->text().startsWith(QString::fromStdString(ShownName(r.tree.Path("tall")))));
    QVERIFY(list->item(1)->text().endsWith(QStringLiteral("  2000 x 1500")));
    QVERIFY(list->item(2)->text().endsWith(QStringLiteral("  800 x 600")));
    QVERIFY(list->item(3)->text().endsWith(QStringLiteral("  800 x 600")));
    // The tooltips say it too, for a list scrolled to the left.
    QVERIFY(list->item(0)->toolTip().contains(QStringLiteral("kept: the largest picture (most pixels)\n"
                                                             "similar pictures (same bytes: 3 = 4)\n"
                                                             "picture: 2000 x 1500 pixels\n")));
    QVERIFY(list->item(2)->toolTip().contains(QStringLiteral("<p style=\"white-space:pre\">picture: 800 x 600 pixels\n")));
    checked = true;
  });
  // The form is only rejected, so nothing is removed.
  QCOMPARE(r.run().Removed, std::size_t{0});
  QVERIFY(checked);
}

void PictureReviewTests::tooltipShowsTheThumbnailDecodedOnce() {
  PictureReviewRun r;
  RecordingDecoder decoder;
  r.decoder = &decoder;
  WhenModal<TDeleteForm>([&](TDeleteForm* d) {
    const QString tip = d->FilesListBox->item(1)->toolTip();
    // Only the first 80 characters go into the failure message.
    QVERIFY2(tip.startsWith(QStringLiteral("<img src=\"data:image/png;base64,")), qPrintable(tip.left(80)));
    QVERIFY(tip.contains(QStringLiteral("wide/photo.jpg")));
    // The rich text a tooltip renders loads the picture from its URL.
    QTextDocument doc;
    doc.setHtml(tip);
    // The text between the first and second double quote is the image's data URL.
    const QString url = tip.section(QLatin1Char('"'), 1, 1);
    // QTextDocument resolves the data URL itself, so its size proves what the decoder returned.
    const QImage shown = doc.resource(QTextDocument::ImageResource, QUrl(url)).value<QImage>();
    QCOMPARE(shown.size(), QSize(8, 6));
    // A second read must reuse the stored thumbnail, leaving the count at one.
    d->FilesListBox->item(1)->toolTip();
    QCOMPARE(decoder.calls, 1);
    // A picture changed since the search is not decoded.
    r.tree.t.write("small/photo.jpg", "another file now");
    QVERIFY(d->FilesListBox->item(2)->toolTip().startsWith(QStringLiteral("<p>(no preview: changed since the search)")));
    QCOMPARE(decoder.calls, 1);
  });
  r.run();
}

void PictureReviewTests::windowDecoderShrinksAndRefusesBrokenFiles() {
  TempTree t;
  const std::string bytes = PictureBytes(640, 480, "PNG");
  const std::string whole = t.write("whole.png", bytes);
  const std::string cut = t.write("cut.png", bytes.substr(0, bytes.size() / 3));
  const std::string text = t.write("text.png", "not a picture at all");
  PictureDecoder& decoder = SystemPictureDecoder();
  const auto decode = [&](const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The decoder works on an open descriptor and does not take the path.
    DecodeOutcome out = decoder.decode(fd, kThumbnailSide, false);
    ::close(fd);
    return out;
  };
  const DecodeOutcome done = decode(whole);
  QVERIFY(done.Decoded);
  QCOMPARE(done.Picture.Width, 640u);
  QCOMPARE(done.Picture.Height, 480u);
  QCOMPARE(done.Picture.ShrunkWidth, kThumbnailSide);
  // The 640 × 480 picture shrinks so that its width equals the thumbnail side. Pixels then hold
  // three bytes per shrunk pixel.
  QCOMPARE(done.Picture.ShrunkHeight, 120u);
  QCOMPARE(done.Picture.Pixels.size(), std::size_t(kThumbnailSide) * 120 * 3);
  QVERIFY(!PictureDataUrl(done.Picture).isEmpty());
  for (const std::string& broken : {cut, text}) {
    const DecodeOutcome refused = decode(broken);
    // A cut or foreign file may be refused or decoded in part. A decoded result must have a width,
    // and a refusal must give a reason.
    QVERIFY(!refused.Decoded || refused.Picture.ShrunkWidth > 0);
    if (!refused.Decoded) QVERIFY(!refused.Reason.empty());
  }
}

void PictureReviewTests::ruleKeepsTheLargestPicture() {
  PictureReviewRun r;
  WhenModal<TDeleteForm>([&](TDeleteForm* d) {
    // Selects the kept line first, before the menu opens on row 1.
    ClickLine(d, 0);
    // Keeping the largest highlights every line but tall: rows 1, 2 and 3.
    QVERIFY(UseRule(d, 1, "KeepLargestPictureAction"));
    QCOMPARE(Highlighted(d), (std::vector<int>{1, 2, 3}));
    QVERIFY(UseRule(d, 1, "ClearHighlightsAction"));
    // After clearing, "all but kept" yields the same rows, because tall is the kept one.
    QVERIFY(UseRule(d, 1, "HighlightAllButKeptAction"));
    QCOMPARE(Highlighted(d), (std::vector<int>{1, 2, 3}));
  });
  QCOMPARE(r.run().Removed, std::size_t{0});
}

void PictureReviewTests::okAsksOnceNoByDefaultAndNoRemovesNothing() {
  PictureReviewRun r;
  QString asked;
  bool noIsDefault = false, shownAgain = false;
  WhenModal<TDeleteForm>([&](TDeleteForm* d) {
    ClickLine(d, 1);  // wide: only similar to the kept picture
    ClickLine(d, 3, Qt::ControlModifier);  // copy: small's bytes stay
    // Registered while the form is open. Its timer finds the question once OK opens it.
    WhenModal<QMessageBox>([&](QMessageBox* box) {
      asked = box->text();
      noIsDefault = box->defaultButton() == box->button(QMessageBox::No);
      // Registered before answering, so the form shown again after the answer is caught.
      WhenModal<TDeleteForm>([&](TDeleteForm* again) {
        shownAgain = true;
        QCOMPARE(Highlighted(again), (std::vector<int>{1, 3}));
        QTest::mouseClick(again->KeepAllBitBtn, Qt::LeftButton);
      });
      // Return presses the default button, so this answers No.
      QTest::keyClick(box, Qt::Key_Return);
    });
    // This click blocks inside the question's loop until the nested handlers finish.
    QTest::mouseClick(d->OKBitBtn, Qt::LeftButton);
  });
  const DisposalReport report = r.run();
  QCOMPARE(asked, QString::fromStdString(PicturesQuestion(1)));
  QVERIFY(noIsDefault);
  QVERIFY(shownAgain);
  QCOMPARE(report.Removed, std::size_t{0});
  // Answering No leaves all four pictures on disk.
  for (const char* dir : {"small", "wide", "tall", "copy"}) QVERIFY(Exists(r.tree.Path(dir)));
}

void PictureReviewTests::preferencesOfferTheSearch() {
  RecordingHelpEngine help;
  SearchOptions options;
  PictureSearch pictures;
  // Fires inside EditSearchOptions' modal loop, once the dialog is active.
  QTimer::singleShot(0, [&] {
    auto* form = qobject_cast<TPreferencesForm*>(QApplication::activeModalWidget());
    QVERIFY(form != nullptr);
    auto* box = form->findChild<QCheckBox*>(QStringLiteral("SimilarPicturesCheckBox"));
    auto* level = form->findChild<QComboBox*>(QStringLiteral("PictureLevelComboBox"));
    QVERIFY(box && level && box->isVisible());
    // Inside the search group, below its three boxes, clear of its frame.
    QCOMPARE(box->parentWidget(), static_cast<QWidget*>(form->SearchGroupBox));
    QVERIFY(box->geometry().top() > form->ZeroLengthCheckBox->geometry().bottom());
    // Keeps at least 4 pixels between the combo box and the group's bottom edge.
    QVERIFY(level->geometry().bottom() < form->SearchGroupBox->height() - 4);
    // The level stays disabled until Similar Pictures is ticked.
    QVERIFY(!box->isChecked() && !level->isEnabled());
    QCOMPARE(level->currentText(), QStringLiteral("normal"));
    QTest::mouseClick(box, Qt::LeftButton);
    QVERIFY(level->isEnabled());
    level->setCurrentIndex(level->findText(QStringLiteral("loose")));
    QTest::mouseClick(form->OKBitBtn, Qt::LeftButton);
  });
  // OK makes EditSearchOptions return true and write the choice into `pictures`.
  QVERIFY(EditSearchOptions(nullptr, options, help, &pictures));
  QVERIFY(pictures.On);
  QCOMPARE(pictures.Level, PictureLevel::Loose);
}

void PictureReviewTests::screenshot() {
  // Set TWINSIFT_SCREENSHOT to a file name to see the review of similar
  // pictures (and, beside it, a line's tooltip and the Preferences).
  const QByteArray where = qgetenv("TWINSIFT_SCREENSHOT");
  if (where.isEmpty()) QSKIP("TWINSIFT_SCREENSHOT not set");
  PictureReviewRun r;
  r.decoder = &SystemPictureDecoder();
  WhenModal<TDeleteForm>([&](TDeleteForm* d) {
    QVERIFY(UseRule(d, 1, "KeepLargestPictureAction"));
    QVERIFY(d->grab().save(QString::fromLocal8Bit(where)));
    QListWidget* list = d->FilesListBox;
    QScrollBar* across = list->horizontalScrollBar();
    // Scrolls fully right to capture the lines' right ends, then back to 0 before the tooltip.
    across->setValue(across->maximum());
    QVERIFY(d->grab().save(QString::fromLocal8Bit(where + ".scrolled.png")));
    across->setValue(0);
    const QPoint at = list->viewport()->mapToGlobal(list->visualItemRect(list->item(1)).center());
    QToolTip::showText(at, list->item(1)->toolTip(), list);
    // Gives the tooltip label time to appear before the top-level windows are searched.
    QTest::qWait(300);
    for (QWidget* w : QApplication::topLevelWidgets()) {
      // QTipLabel is the class of Qt's tooltip window.
      if (w->inherits("QTipLabel") && w->isVisible()) QVERIFY(w->grab().save(QString::fromLocal8Bit(where + ".tooltip.png")));
    }
  });
  r.run();
  RecordingHelpEngine help;
  SearchOptions options;
  PictureSearch pictures{true, PictureLevel::Normal};
  // Grabs Preferences with Similar Pictures on, then rejects it so EditSearchOptions returns.
  QTimer::singleShot(0, [&] {
    auto* form = qobject_cast<TPreferencesForm*>(QApplication::activeModalWidget());
    QVERIFY(form != nullptr);
    QVERIFY(QTest::qWaitForWindowExposed(form));
    QVERIFY(form->grab().save(QString::fromLocal8Bit(where + ".preferences.png")));
    form->done(QDialog::Rejected);
  });
  EditSearchOptions(nullptr, options, help, &pictures);
}

// Creates the application and runs every private slot as a test.
QTEST_MAIN(PictureReviewTests)
#include "PictureReviewTests.moc"
