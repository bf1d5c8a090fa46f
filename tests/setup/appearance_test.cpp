// What the dialog looks like: its controls, labels, groups and texts in their order,
// the About box and how the dialog closes; a screenshot with rendered text.
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include "filter/core/settings.h"
#include "setup/setup_dialog.h"
#include "tests/setup/dialog_test_support.h"

namespace reg = platform::registry;

namespace {

// Opens a real CSetupDialog on a private registry and reads back what its widgets show. A table of
// rows drives the check of order and grouping: a row's number finds a control, and small lookups
// lead from there to its label, its enclosing group and its place in the dialog. The About box is
// a modal window, so its answer is queued before the box opens and runs from the event loop. Tests
// declare the registry before the dialog, so that the dialog is destroyed first.
struct Row {
  // Written in decimal, this is the control's object name, which is how Control finds it.
  int id;
  const char* label;  // the text beside the control; null for a check box
  const char* group;
};
// Every control, top to bottom, with its label and its group.
constexpr Row kRows[] = {
    {1004, nullptr, "Debug:"},
    {1003, "Debug Filename:", "Debug:"},
    {1005, nullptr, "Debug:"},
    {1021, "IP address for session debug:", "Debug:"},
    {1036, "IP address for maintenance URLs:", "Debug:"},
    {1008, "Maximum Save Queue Processing (rounds):", "Global settings:"},
    {1002, "Reload ClamAV interval (seconds):", "Global settings:"},
    {1032, "max. Scanning size (bytes):", "Global settings:"},
    {1030, "Virus found page:", "Global settings:"},
    {1022, "Statistic folder:", "Global settings:"},
    {1013, "URL Exceptions:", "Global settings:"},
    {1014, "Virus Cache:", "Global settings:"},
    {1016, "TTL for caching:", "Global settings:"},
    {1035, nullptr, "Global settings:"},
    {1041, nullptr, "Global settings:"},
    {1026, "ClamAV folder:", "ClamAV specific configuration:"},
    {1011, "Database folder:", "ClamAV specific configuration:"},
    {1012, "Temporary folder:", "ClamAV specific configuration:"},
    {1028, "Scan folder:", "ClamAV specific configuration:"},
    {1038, "max. Scan time (seconds):", "ClamAV specific configuration:"},
    {1037, nullptr, "ClamAV specific configuration:"},
};

// The label whose buddy is the control.
QLabel* LabelOf(QWidget* dialog, QWidget* control) {
  for (QLabel* label : dialog->findChildren<QLabel*>()) {
    // The buddy link decides, not the position, so a free-standing text is not taken for the label
    // of a control near it.
    if (label->buddy() == control) return label;
  }
  return nullptr;
}

// Climbs from the parent, not from control itself, so a group box passed in yields the group
// around it. The result is null where no group encloses the widget.
QGroupBox* GroupOf(QWidget* control) {
  for (QWidget* w = control->parentWidget(); w != nullptr; w = w->parentWidget()) {
    if (auto* group = qobject_cast<QGroupBox*>(w)) return group;
  }
  return nullptr;
}

// Widgets in different groups have different parents, so their own positions cannot be compared;
// mapping the top left corner into the dialog puts them on one scale. The dialog must be an
// ancestor of widget, as mapTo requires.
QRect RectIn(QWidget* dialog, QWidget* widget) {
  return QRect(widget->mapTo(dialog, QPoint(0, 0)), widget->size());
}

// Compares the whole text, line breaks included, so a wording changed by one character gives null.
QLabel* FixedText(QWidget* dialog, const QString& text) {
  for (QLabel* label : dialog->findChildren<QLabel*>()) {
    if (label->text() == text) return label;
  }
  return nullptr;
}

// Pixels of area that differ from its most common colour: glyphs drawn on a plain
// background.
int InkPixels(const QImage& image, const QRect& area) {
  QHash<QRgb, int> counts;
  // bottom() and right() of a QRect name the last pixel inside it, hence <=: top 0 and height 20
  // give bottom 19.
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) ++counts[image.pixel(x, y)];
  }
  int most = 0;
  for (int count : counts) most = std::max(most, count);
  // For 100 x 20 pixels of which 1850 share the background colour, 2000 - 1850 = 150 is returned.
  // An empty area counts nothing and gives 0.
  return static_cast<int>(area.width() * area.height()) - most;
}

// Opens the About box one way and checks what it shows; menu answers the popup that
// comes first, if any.
void CheckAbout(QWidget* dialog, const std::function<void()>& open,
                ModalAnswerer::Answer menu = nullptr) {
  // Lives until the end of the function, so that it can answer while open() or the wait below runs
  // events. A check that fails in here leaves just this function; the calling test goes on.
  ModalAnswerer answerer;
  // Answers are used in the order they were queued, and the popup appears before the box it leads
  // to.
  if (menu) answerer.Queue(std::move(menu));
  QString title, text;
  int buttons = 0;
  bool bIcon = false;
  // Everything is read before OK is clicked, because the click closes the window. The captured
  // locals are still alive then, since the answerer dies with this function.
  answerer.Queue([&](QWidget* window) {
    title = window->windowTitle();
    for (QLabel* label : window->findChildren<QLabel*>()) {
      if (!label->text().isEmpty()) text = label->text();
      if (!label->pixmap().isNull()) bIcon = true;
    }
    auto* box = window->findChild<QDialogButtonBox*>();
    buttons = box->buttons().size();
    QTest::mouseClick(box->button(QDialogButtonBox::Ok), Qt::LeftButton);
  });
  open();
  // Runs events until the queue is empty, for an open() that returns before the box was answered;
  // on a timeout the check fails.
  QTRY_VERIFY(answerer.AllAnswered());
  QCOMPARE(title, QStringLiteral("About TorvaneSetup"));
  QCOMPARE(text, QStringLiteral("TorvaneSetup Version 1.0"));
  QCOMPARE(buttons, 1);
  QVERIFY(bIcon);
  QCOMPARE(answerer.Messages(), QStringList());
  QVERIFY(dialog->isVisible());
}

}  // namespace

// Qt Test runs the private slots as tests; one with a _data partner runs once per row of it.
class AppearanceTest : public QObject {
  Q_OBJECT
 private slots:
  // Follows kRows from top to bottom, then checks the texts outside the table and the button
  // column. The dialog must be on screen first, since its layout gives the positions compared
  // here.
  void ControlsLabelsAndGroupsInOrder() {
    ScopedRegistry registry;
    CSetupDialog dialog(registry.Folder());
    QVERIFY(ShowDialog(&dialog));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Install Tool for Torvane.so"));
    QVERIFY(!dialog.windowIcon().isNull());
    int lastMiddle = -1;
    for (const Row& row : kRows) {
      auto* control = Control<QWidget>(&dialog, row.id);
      QVERIFY2(control != nullptr && control->isVisible(), qPrintable(QString::number(row.id)));
      if (row.label != nullptr) {
        QLabel* label = LabelOf(&dialog, control);
        QVERIFY2(label != nullptr, row.label);
        QCOMPARE(label->text(), QString::fromUtf8(row.label));
        QVERIFY(RectIn(&dialog, label).right() < RectIn(&dialog, control).left());
      }
      QGroupBox* group = GroupOf(control);
      QCOMPARE(group->title(), QString::fromUtf8(row.group));
      QCOMPARE(GroupOf(group)->title(), QStringLiteral("Configuration:"));
      // Controls of one line share their middle, within a pixel.
      int middle = RectIn(&dialog, control).center().y();
      // The middle is held against that of the control just before: 99 after 100 passes, 98 fails.
      QVERIFY2(middle >= lastMiddle - 1, qPrintable(QString::number(row.id)));
      lastMiddle = middle;
    }
    QCOMPARE(Control<QCheckBox>(&dialog, 1004)->text(), QStringLiteral("Debug"));
    QCOMPARE(Control<QCheckBox>(&dialog, 1005)->text(), QStringLiteral("Debug"));
    QCOMPARE(Control<QCheckBox>(&dialog, 1035)->text(),
             QStringLiteral("Refuse downloads that cannot be scanned"));
    QCOMPARE(Control<QCheckBox>(&dialog, 1037)->text(),
             QStringLiteral("Reload signatures while scans go on"));
    QCOMPARE(Control<QCheckBox>(&dialog, 1041)->text(),
             QStringLiteral("Fetch downloads whole for the scan (no ranges)"));
    QVERIFY(Control<QLineEdit>(&dialog, 1008)->alignment() & Qt::AlignRight);
    auto* list = Control<QComboBox>(&dialog, 1016);
    QVERIFY(!list->isEditable());
    QStringList entries;
    for (int i = 0; i < list->count(); ++i) entries << list->itemText(i);
    QCOMPARE(entries,
             QStringList({"7200", "14400", "86400", "604800", "4233600", "18144000", "220752000"}));
    QVERIFY(
        FixedText(&dialog, QStringLiteral("7200 = 2h, 14400 = 4h, \n86400 = 24h, 604800 = 1 week, "
                                          "4233600 = 7 weeks, 18144000 = 30 weeks, 220752000 = 7 "
                                          "years")) != nullptr);
    QLabel* note = FixedText(
        &dialog, QStringLiteral("NOTE: Be sure the Torvane.so and this tool are in the same "
                                "directory (ISA install dir). After Install/Uninstall you must "
                                "restart the firewall service!"));
    QLabel* access =
        FixedText(&dialog, QStringLiteral("The ISA Server's logon account must have write "
                                          "access to the folders for logging, statistic and "
                                          "ClamAV!"));
    QVERIFY(note != nullptr && access != nullptr);
    // The list's own group is "Global settings:", the one around that is "Configuration:", whose
    // rectangle bounds the remaining position checks.
    QRect configuration = RectIn(&dialog, GroupOf(GroupOf(list)));
    QVERIFY(RectIn(&dialog, note).top() > configuration.bottom());
    QVERIFY(RectIn(&dialog, access).top() > RectIn(&dialog, note).bottom());

    // The buttons stand in a column right of the groups.
    struct Button {
      const char* name;
      const char* text;
    };
    constexpr Button kButtons[] = {
        {"1000", "Install"}, {"1001", "Uninstall"}, {"1006", "Save"}, {"close", "Close"}};
    int lastTop = -1;
    for (const Button& b : kButtons) {
      // Looked up by text, as "close" is no number and Control takes an int.
      auto* button = dialog.findChild<QPushButton*>(QString::fromUtf8(b.name));
      QCOMPARE(button->text(), QString::fromUtf8(b.text));
      QRect rect = RectIn(&dialog, button);
      QVERIFY(rect.left() > configuration.right());
      QVERIFY(rect.top() > lastTop);
      lastTop = rect.top();
    }
    QVERIFY(Control<QPushButton>(&dialog, 1000)->isDefault());
  }

  // Fills the registry first, so that the dialog comes up with values in its fields, then searches
  // the picture for drawn glyphs. A widget can report the right text although no font was found to
  // draw it; the pixels show the difference.
  void ScreenshotShowsText() {
    ScopedRegistry registry;
    StoreText("DebugFilename", "/var/log/torvane/Torvane.log");
    StoreText("Debug", "on");
    StoreText("SessionDebugForIP", "192.168.1.20");
    StoreText("AccessForbiddenPageTemplateFilename", "/etc/torvane/403-isa200x.html");
    StoreText("StatisticDirectory", "/var/lib/torvane/statistics");
    StoreText("URIexceptionFilename", "/etc/torvane/URLexception.conf");
    StoreText("VirusCacheFilename", "/var/lib/torvane/cache.dat");
    StoreText("ClamAVDirectory", "/usr/bin/");
    StoreText("ClamAVDBDirectory", "/var/lib/clamav");
    StoreText("ClamAVTempDirectory", "/var/tmp/torvane");
    StoreText("ClamAVScanDirectory", "/var/spool/torvane");
    StoreDword("MaxCacheAge", 86400);
    CSetupDialog dialog(registry.Folder());
    QVERIFY(ShowDialog(&dialog));
    // The picture starts at the dialog's top left corner, so RectIn's rectangles address it
    // directly, given one image pixel per dialog unit.
    QImage shot = dialog.grab().toImage();
    QVERIFY(shot.save(QStringLiteral(SCREENSHOT_PATH)));
    // Every fixed text and button caption left ink on the screenshot: a font was found.
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
      if (label->text().isEmpty()) continue;
      QVERIFY2(InkPixels(shot, RectIn(&dialog, label)) > 20, qPrintable(label->text()));
    }
    // A caption's glyphs, against the same button without them.
    auto* install = Control<QPushButton>(&dialog, 1000);
    // Frame and shading of a button would count as ink, so InkPixels does not serve here; the
    // difference between two pictures leaves the caption's pixels.
    QImage captioned = install->grab().toImage();
    install->setText(QString());
    QImage plain = install->grab().toImage();
    install->setText(QStringLiteral("Install"));
    int differing = 0;
    for (int y = 0; y < plain.height(); ++y) {
      for (int x = 0; x < plain.width(); ++x)
        differing += captioned.pixel(x, y) != plain.pixel(x, y);
    }
    QVERIFY(differing > 20);
  }

  void AboutByButtonF1AndContextMenu() {
    ScopedRegistry registry;
    CSetupDialog dialog(registry.Folder());
    QVERIFY(ShowDialog(&dialog));
    auto* button = dialog.findChild<QPushButton*>(QStringLiteral("about"));
    QVERIFY(button->isVisible());
    CheckAbout(&dialog, [&] { QTest::mouseClick(button, Qt::LeftButton); });
    CheckAbout(&dialog, [&] {
      // A window shortcut needs its window active again after the box closed.
      dialog.activateWindow();
      // On failure this leaves just the lambda: no box opens, the queue stays filled, and
      // CheckAbout fails at its wait.
      QVERIFY(QTest::qWaitForWindowActive(&dialog));
      auto* edit = Control<QLineEdit>(&dialog, 1011);
      edit->setFocus();
      // The key goes to a text field, which shows that F1 works while a field has the focus.
      QTest::keyClick(edit, Qt::Key_F1);
    });
    // The context menu holds the one entry; choosing it opens the box.
    QStringList entries;
    CheckAbout(
        &dialog,
        [&] {
          QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5),
                                  dialog.mapToGlobal(QPoint(5, 5)));
          QApplication::sendEvent(&dialog, &event);
        },
        [&](QWidget* popup) {
          auto* menu = qobject_cast<QMenu*>(popup);
          for (QAction* action : menu->actions()) entries << action->text();
          // Return triggers the highlighted entry, so one has to be made active first.
          menu->setActiveAction(menu->actions().first());
          QTest::keyClick(menu, Qt::Key_Return);
        });
    QCOMPARE(entries, QStringList{QStringLiteral("&About TorvaneSetup...")});
    QVERIFY(reg::ListValues(kConfigurationKey).empty());
  }

  // The text in "how" selects the branch of the test; a name other than the first two takes the
  // last branch, close().
  void ClosesWithoutSaving_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("Close") << "Close";
    QTest::newRow("Escape") << "Escape";
    QTest::newRow("close box") << "close box";
  }
  void ClosesWithoutSaving() {
    QFETCH(QString, how);
    ScopedRegistry registry;
    ModalAnswerer answerer;
    CSetupDialog dialog(registry.Folder());
    QVERIFY(ShowDialog(&dialog));
    // Leaves an unsaved change, so that closing has something it could store or ask about.
    TypeInto(&dialog, 1026, QStringLiteral("/opt/clamav/"));
    if (how == QLatin1String("Close")) {
      QTest::mouseClick(dialog.findChild<QPushButton*>(QStringLiteral("close")), Qt::LeftButton);
    } else if (how == QLatin1String("Escape")) {
      QTest::keyClick(Control<QLineEdit>(&dialog, 1026), Qt::Key_Escape);
    } else {
      dialog.close();
    }
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QVERIFY(reg::ListValues(kConfigurationKey).empty());
    // A question about the unsaved change would have been recorded here.
    QCOMPARE(answerer.Messages(), QStringList());
  }
};

// Expands to a main() that uses QTest; the support header does not include it, so this file has
// to.
SETUP_TEST_MAIN(AppearanceTest)
#include "appearance_test.moc"
