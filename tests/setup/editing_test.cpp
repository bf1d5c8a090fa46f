// Changing values in the dialog: typing, spin arrows, the choosers, and Save.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "filter/core/settings.h"
#include "setup/setup_dialog.h"
#include "tests/setup/dialog_test_support.h"

namespace reg = platform::registry;

namespace {

// Works the dialog as a user would, with keys and clicks, and reads the registry back to see what
// Save wrote. A test prepares a private registry, stores a starting value if it needs one, builds
// and shows the dialog, changes a control and clicks Save. Save starts out disabled, and several
// tests check whether an action enabled it. Where a message box or chooser is to come up, a
// ModalAnswerer exists before the action, ready to answer from the event loop. Slots ending in
// _data supply the rows for the slot of the same name.
bool SaveEnabled(QWidget* dialog) { return Control<QPushButton>(dialog, 1006)->isEnabled(); }

// A disabled button ignores the click, so nothing is written then and nothing fails here; the
// check of the stored value that follows has to notice.
void Save(QWidget* dialog) {
  QTest::mouseClick(Control<QPushButton>(dialog, 1006), Qt::LeftButton);
}

}  // namespace

class EditingTest : public QObject {
  Q_OBJECT
 private slots:
  // Pairs a text field's number with the registry name under which Save stores its content.
  void TypingCopiesIntoTheField_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("name");
    QTest::newRow("1003") << 1003 << "DebugFilename";
    QTest::newRow("1021") << 1021 << "SessionDebugForIP";
    QTest::newRow("1036") << 1036 << "MaintenanceFromIP";
    QTest::newRow("1030") << 1030 << "AccessForbiddenPageTemplateFilename";
    QTest::newRow("1022") << 1022 << "StatisticDirectory";
    QTest::newRow("1013") << 1013 << "URIexceptionFilename";
    QTest::newRow("1014") << 1014 << "VirusCacheFilename";
    QTest::newRow("1026") << 1026 << "ClamAVDirectory";
    QTest::newRow("1011") << 1011 << "ClamAVDBDirectory";
    QTest::newRow("1012") << 1012 << "ClamAVTempDirectory";
    QTest::newRow("1028") << 1028 << "ClamAVScanDirectory";
  }
  // The new text is a path even for the two address fields: it has to be stored as typed, without
  // a check of its form.
  void TypingCopiesIntoTheField() {
    QFETCH(int, id);
    QFETCH(QString, name);
    ScopedRegistry registry;
    CSetupDialog dialog(registry.Folder());
    QVERIFY(ShowDialog(&dialog));
    TypeInto(&dialog, id, QStringLiteral("/srv/typed"));
    QVERIFY(SaveEnabled(&dialog));
    Save(&dialog);
    QCOMPARE(StoredValue(name.toUtf8().constData())->AsText(), std::string("/srv/typed"));
  }

  void TypedRoundsAreTaken() {
    ScopedRegistry registry;
    CSetupDialog dialog(registry.Folder());
    QVERIFY(ShowDialog(&dialog));
    TypeInto(&dialog, 1008, QStringLiteral("25"));
    QVERIFY(SaveEnabled(&dialog));
    Save(&dialog);
    // Typing is not held to the arrows' lower limit of 100: 25 is stored as it stands.
    QCOMPARE(StoredValue("MaxSaveQueueProcessing")->AsDword(), 25u);
    // The arrows start from what was typed; 125 lies in the range, -75 does not.
    TypeInto(&dialog, 1008, QStringLiteral("150"));
    // 150 - 100 = 50 is below the limit of 100; the arrow then does nothing, rather than stopping
    // at 100.
    ClickArrow(&dialog, 1009, "down");
    QCOMPARE(Text(&dialog, 1008), QStringLiteral("150"));
    TypeInto(&dialog, 1008, QStringLiteral("25"));
    ClickArrow(&dialog, 1009, "up");
    QCOMPARE(Text(&dialog, 1008), QStringLiteral("125"));
    ClickArrow(&dialog, 1009, "down");
    QCOMPARE(Text(&dialog, 1008), QStringLiteral("125"));
  }

  // Each refused text gives the message on typing and again on Save, which writes the
  // last integer the field held.
  void RoundsThatAreNoInteger_data() {
    QTest::addColumn<QString>("start");  // typed first, "" for the stored default
    QTest::addColumn<int>("where");      // Home or End; 0 clears the field instead
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<uint>("saved");
    QTest::newRow("empty") << "" << 0 << ""
                           << "" << 1000u;
    QTest::newRow("letter") << "" << int(Qt::Key_End) << "x"
                            << "1000x" << 1000u;
    // -1000 is refused although it is an integer: a minus sign is not taken.
    QTest::newRow("negative") << "" << int(Qt::Key_Home) << "-"
                              << "-1000" << 1000u;
    // 429496729 followed by 6 is 4294967296, one more than the largest unsigned 32-bit number, so
    // the value before the last digit is saved.
    QTest::newRow("beyond 32 bits") << "429496729" << int(Qt::Key_End) << "6"
                                    << "4294967296" << 429496729u;
  }
  // Brings the field into a refused state with one single edit, so that exactly one message is
  // expected before Save. The answerer must exist by then to close it.
  void RoundsThatAreNoInteger() {
    QFETCH(QString, start);
    QFETCH(int, where);
    QFETCH(QString, key);
    QFETCH(QString, shown);
    QFETCH(uint, saved);
    ScopedRegistry registry;
    ModalAnswerer answerer;
    CSetupDialog dialog(registry.Folder());
    QVERIFY(ShowDialog(&dialog));
    // Each beginning of the start text, from 4 to 429496729, is itself a valid number, so typing
    // it gives no message.
    if (!start.isEmpty()) TypeInto(&dialog, 1008, start);
    auto* edit = Control<QLineEdit>(&dialog, 1008);
    edit->setFocus();
    if (where == 0) {
      // Selecting everything first lets one Backspace go from 1000 to empty; deleting digit by
      // digit would pass through 100, 10 and 1, and 1 would then be the value saved.
      QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
      QTest::keyClick(edit, Qt::Key_Backspace);
    } else {
      // Moves the caret, so that the key is added before or after the digits instead of replacing
      // them.
      QTest::keyClick(edit, Qt::Key(where));
      QTest::keyClicks(edit, key);
    }
    // The refused text stays in the field; it is not put back to the last number.
    QCOMPARE(edit->text(), shown);
    const QString message = QStringLiteral("Please enter an integer.");
    QCOMPARE(answerer.Messages(), QStringList{message});
    Save(&dialog);
    QCOMPARE(answerer.Messages(), QStringList({message, message}));
    QVERIFY(answerer.OnlyOkButtons());
    QCOMPARE(StoredValue("MaxSaveQueueProcessing")->AsDword(), saved);
  }

  void SelectingATtlEnablesSave() {
    ScopedRegistry registry;
    CSetupDialog dialog(registry.Folder());
    QVERIFY(ShowDialog(&dialog));
    auto* list = Control<QComboBox>(&dialog, 1016);
    list->setFocus();
    // The default 14400 is the second entry, so one step up reaches the first, 7200.
    QTest::keyClick(list, Qt::Key_Up);
    QCOMPARE(list->currentText(), QStringLiteral("7200"));
    QVERIFY(SaveEnabled(&dialog));
    Save(&dialog);
    QCOMPARE(StoredValue("MaxCacheAge")->AsDword(), 7200u);
  }

  // Each box writes one of its two texts: clicking enables Save, which writes the other
  // text, and clicking again the first.
  void CheckBoxesSaveTheirTexts_data() {
    QTest::addColumn<int>("box");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("clicked");  // what Save writes after one click
    QTest::newRow("1035 refuse") << 1035 << "OnScanFailure"
                                 << "deliver"
                                 << "refuse";
    QTest::newRow("1037 reload beside") << 1037 << "ConcurrentDatabaseReload"
                                        << "on"
                                        << "off";
    QTest::newRow("1041 whole downloads") << 1041 << "RangeRequests"
                                          << "whole"
                                          << "pass";
  }
  void CheckBoxesSaveTheirTexts() {
    QFETCH(int, box);
    QFETCH(QString, name);
    QFETCH(QString, stored);
    QFETCH(QString, clicked);
    ScopedRegistry registry;
    // Kept in a variable because the pointer into it is used in several statements.
    const QByteArray value = name.toUtf8();
    StoreText(value.constData(), stored.toStdString());
    CSetupDialog dialog(registry.Folder());
    QVERIFY(ShowDialog(&dialog));
    auto* check = Control<QCheckBox>(&dialog, box);
    QVERIFY(!SaveEnabled(&dialog));
    // The test looks just for a change of state, so it does not fix which state of the box stands
    // for which text.
    const bool before = check->isChecked();
    QTest::mouseClick(check, Qt::LeftButton);
    QCOMPARE(check->isChecked(), !before);
    QVERIFY(SaveEnabled(&dialog));
    Save(&dialog);
    QCOMPARE(QString::fromStdString(StoredValue(value.constData())->AsText()), clicked);
    // Back in its first state the box holds what the dialog opened with, yet Save has to write
    // that text over the one just saved.
    QTest::mouseClick(check, Qt::LeftButton);
    Save(&dialog);
    QCOMPARE(QString::fromStdString(StoredValue(value.constData())->AsText()), stored);
  }

  // The numbers are defaults, as the registry starts out empty. Arrows can change these fields,
  // keys cannot.
  void TypingIntoKeptNumbersPutsItBack_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("shown");
    QTest::newRow("1002") << 1002 << "14400";
    QTest::newRow("1032") << 1032 << "2097152";
    QTest::newRow("1038") << 1038 << "60";
  }
  void TypingIntoKeptNumbersPutsItBack() {
    QFETCH(int, id);
    QFETCH(QString, shown);
    ScopedRegistry registry;
    CSetupDialog dialog(registry.Folder());
    QVERIFY(ShowDialog(&dialog));
    auto* edit = Control<QLineEdit>(&dialog, id);
    edit->setFocus();
    // With the caret at the end, an accepted 7 would make 14400 into 144007.
    QTest::keyClick(edit, Qt::Key_End);
    QTest::keyClick(edit, Qt::Key_7);
    QCOMPARE(edit->text(), shown);
    QTest::keyClick(edit, Qt::Key_Backspace);
    QCOMPARE(edit->text(), shown);
    // Save is enabled although the number is unchanged: the attempt to edit is enough.
    QVERIFY(SaveEnabled(&dialog));
  }

  // Covers ordinary steps, steps that just reach a limit and steps that would pass it. A step
  // beyond a limit is refused whole, not cut down to end at the limit.
  void SpinArrows_data() {
    QTest::addColumn<int>("spin");
    QTest::addColumn<QString>("name");
    QTest::addColumn<uint>("stored");
    QTest::addColumn<QString>("arrow");
    // The field that shows the number; it cannot be derived from the spin button, as 1009 belongs
    // to 1008 but 1007 to 1002.
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("shown");
    // The fixed text that spells out the number; 0 where there is none to check.
    QTest::addColumn<int>("textId");
    QTest::addColumn<QString>("text");
    // False if the click must change nothing, in which case Save stays disabled too.
    QTest::addColumn<bool>("taken");
    // One click adds 100: 1000 becomes 1100.
    QTest::newRow("1009 up") << 1009 << "MaxSaveQueueProcessing" << 1000u << "up" << 1008 << "1100"
                             << 0 << "" << true;
    QTest::newRow("1009 up at 86400") << 1009 << "MaxSaveQueueProcessing" << 86400u << "up" << 1008
                                      << "86400" << 0 << "" << false;
    QTest::newRow("1009 down at 100")
        << 1009 << "MaxSaveQueueProcessing" << 100u << "down" << 1008 << "100" << 0 << "" << false;
    QTest::newRow("1009 down to 100")
        << 1009 << "MaxSaveQueueProcessing" << 200u << "down" << 1008 << "100" << 0 << "" << true;
    QTest::newRow("1007 up at 86400")
        << 1007 << "ReloadInterval" << 86400u << "up" << 1002 << "86400" << 1033 << "24 h" << false;
    QTest::newRow("1007 down at 3600")
        << 1007 << "ReloadInterval" << 3600u << "down" << 1002 << "3600" << 1033 << "1 h" << false;
    // 82800 + 3600 = 86400 seconds, which is 24 x 3600 and so 24 h; the limit itself can be
    // reached.
    QTest::newRow("1007 up to 86400")
        << 1007 << "ReloadInterval" << 82800u << "up" << 1002 << "86400" << 1033 << "24 h" << true;
    // 5000 - 3600 = 1400 is below the limit of 3600, so 5000 stays. The text gives whole hours:
    // 5000 / 3600 is about 1.39 and shows as 1 h.
    QTest::newRow("1007 at 5000 down")
        << 1007 << "ReloadInterval" << 5000u << "down" << 1002 << "5000" << 1033 << "1 h" << false;
    // A value between two full hours is not rounded by the step: 5000 + 3600 = 8600, about 2.39
    // hours, shown as 2 h.
    QTest::newRow("1007 at 5000 up")
        << 1007 << "ReloadInterval" << 5000u << "up" << 1002 << "8600" << 1033 << "2 h" << true;
    // The step is half a megabyte: 2097152 + 524288 = 2621440, and 2621440 / 1048576 = 2.5.
    QTest::newRow("1010 up") << 1010 << "MaxSizeForScanning" << 2097152u << "up" << 1032
                             << "2621440" << 1034 << "2.5 MB" << true;
    QTest::newRow("1010 up at 10485760") << 1010 << "MaxSizeForScanning" << 10485760u << "up"
                                         << 1032 << "11010048" << 1034 << "10.5 MB" << true;
    QTest::newRow("1010 down at 104857600") << 1010 << "MaxSizeForScanning" << 104857600u << "down"
                                            << 1032 << "104333312" << 1034 << "99.5 MB" << true;
    // One more step would give 2147483648, or 2 to the power of 31, which no longer fits a signed
    // 32-bit number; it is refused.
    QTest::newRow("1010 up at 2147483648 - 524288")
        << 1010 << "MaxSizeForScanning" << 2146959360u << "up" << 1032 << "2146959360" << 1034
        << "2047.5 MB" << false;
    // 524288 - 524288 = 0 is refused, unlike the scan time, for which 0 is a setting.
    QTest::newRow("1010 down at 524288") << 1010 << "MaxSizeForScanning" << 524288u << "down"
                                         << 1032 << "524288" << 1034 << "0.5 MB" << false;
    QTest::newRow("1010 down to 524288") << 1010 << "MaxSizeForScanning" << 1048576u << "down"
                                         << 1032 << "524288" << 1034 << "0.5 MB" << true;
    QTest::newRow("1039 up") << 1039 << "MaxScanTime" << 60u << "up" << 1038 << "70" << 1040
                             << "1 min 10 s" << true;
    // 10 - 10 = 0 is allowed and has a text of its own in place of a duration.
    QTest::newRow("1039 down to no limit")
        << 1039 << "MaxScanTime" << 10u << "down" << 1038 << "0" << 1040 << "no limit" << true;
    QTest::newRow("1039 down at 0")
        << 1039 << "MaxScanTime" << 0u << "down" << 1038 << "0" << 1040 << "no limit" << false;
    QTest::newRow("1039 up to 3600")
        << 1039 << "MaxScanTime" << 3590u << "up" << 1038 << "3600" << 1040 << "60 min" << true;
    QTest::newRow("1039 up at 3600")
        << 1039 << "MaxScanTime" << 3600u << "up" << 1038 << "3600" << 1040 << "60 min" << false;
    // 45 - 10 = 35, not 40: the step does not round to tens.
    QTest::newRow("1039 at 45 down")
        << 1039 << "MaxScanTime" << 45u << "down" << 1038 << "35" << 1040 << "35 s" << true;
    QTest::newRow("1043 up") << 1043 << "TrickleAfter" << 10u << "up" << 1042 << "15" << 1044
                             << "15 s" << true;
    QTest::newRow("1043 down to held whole")
        << 1043 << "TrickleAfter" << 5u << "down" << 1042 << "0" << 1044 << "held whole" << true;
    // The step here is 5, and 600 + 5 = 605 would pass the upper limit of 600.
    QTest::newRow("1043 up at 600")
        << 1043 << "TrickleAfter" << 600u << "up" << 1042 << "600" << 1044 << "10 min" << false;
  }
  // The value is stored before the dialog is built, because the fields are filled from the
  // registry. One click then has to give the right number, text and state of Save.
  void SpinArrows() {
    QFETCH(int, spin);
    QFETCH(QString, name);
    QFETCH(uint, stored);
    QFETCH(QString, arrow);
    QFETCH(int, id);
    QFETCH(QString, shown);
    QFETCH(int, textId);
    QFETCH(QString, text);
    QFETCH(bool, taken);
    ScopedRegistry registry;
    StoreDword(name.toUtf8().constData(), stored);
    CSetupDialog dialog(registry.Folder());
    QVERIFY(ShowDialog(&dialog));
    ClickArrow(&dialog, spin, arrow.toUtf8().constData());
    QCOMPARE(Text(&dialog, id), shown);
    if (textId != 0) QCOMPARE(Text(&dialog, textId), text);
    QCOMPARE(SaveEnabled(&dialog), taken);
    if (taken) {
      Save(&dialog);
      QCOMPARE(StoredValue(name.toUtf8().constData())->AsDword(), shown.toUInt());
    }
  }

  void FolderChooser_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("id");
    QTest::newRow("1027 ClamAV folder") << 1027 << 1026;
    QTest::newRow("1017 Database folder") << 1017 << 1011;
    QTest::newRow("1018 Temporary folder") << 1018 << 1012;
    QTest::newRow("1029 Scan folder") << 1029 << 1028;
    QTest::newRow("1023 Statistic folder") << 1023 << 1022;
  }
  void FolderChooser() {
    QFETCH(int, button);
    QFETCH(int, id);
    ScopedRegistry registry;
    QString folder = registry.Folder() + QStringLiteral("/ClamAV");
    // A chooser for directories accepts one that exists, so the folder is made first.
    QVERIFY(QDir().mkpath(folder));
    ModalAnswerer answerer;
    QString title;
    bool bFoldersOnly = false;
    // Queued before the click that opens the chooser. Title and mode are read ahead of ChoosePath,
    // which closes the window.
    answerer.Queue([&](QWidget* window) {
      auto* chooser = qobject_cast<QFileDialog*>(window);
      QVERIFY(chooser != nullptr);
      title = chooser->windowTitle();
      bFoldersOnly = chooser->fileMode() == QFileDialog::Directory &&
                     chooser->testOption(QFileDialog::ShowDirsOnly);
      ChoosePath(chooser, folder);
    });
    CSetupDialog dialog(registry.Folder());
    QVERIFY(ShowDialog(&dialog));
    QTest::mouseClick(Control<QPushButton>(&dialog, button), Qt::LeftButton);
    // Checked without waiting: the click is expected to return only after the chooser was
    // answered.
    QVERIFY(answerer.AllAnswered());
    QCOMPARE(title, QStringLiteral("Select Directory"));
    QVERIFY(bFoldersOnly);
    QCOMPARE(Text(&dialog, id), folder);  // no separator added
    QVERIFY(SaveEnabled(&dialog));
    QCOMPARE(answerer.Messages(), QStringList());
  }

  void CancelledChooserLeavesTheField() {
    ScopedRegistry registry;
    StoreText("ClamAVDirectory", "/opt/clamav/");
    ModalAnswerer answerer;
    answerer.Queue([](QWidget* window) { qobject_cast<QDialog*>(window)->reject(); });
    CSetupDialog dialog(registry.Folder());
    QVERIFY(ShowDialog(&dialog));
    QTest::mouseClick(Control<QPushButton>(&dialog, 1027), Qt::LeftButton);
    QVERIFY(answerer.AllAnswered());
    QCOMPARE(Text(&dialog, 1026), QStringLiteral("/opt/clamav/"));
    // A cancelled choice counts as no change.
    QVERIFY(!SaveEnabled(&dialog));
  }

  void FileChooser_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("id");
    // File name the chooser proposes, whatever the field holds.
    QTest::addColumn<QString>("initial");
    QTest::newRow("1031 Virus found page") << 1031 << 1030 << "403-isa200x.html";
    QTest::newRow("1019 URL Exceptions") << 1019 << 1013 << "URLexception.conf";
    QTest::newRow("1020 Virus Cache") << 1020 << 1014 << "cache.dat";
  }
  void FileChooser() {
    QFETCH(int, button);
    QFETCH(int, id);
    QFETCH(QString, initial);
    ScopedRegistry registry;
    // Names unlike the proposed ones, so that a chooser opened on the field's value would show
    // old.conf, for example, and not URLexception.conf.
    StoreText("URIexceptionFilename", "/etc/old.conf");
    StoreText("VirusCacheFilename", "/var/old.dat");
    StoreText("AccessForbiddenPageTemplateFilename", "/etc/old.html");
    // Does not exist in the fresh folder: the chooser has to accept a file still to be created.
    QString chosen = registry.Folder() + QStringLiteral("/not-yet-there.txt");
    ModalAnswerer answerer;
    QString title, shownName;
    QStringList filters;
    answerer.Queue([&](QWidget* window) {
      auto* chooser = qobject_cast<QFileDialog*>(window);
      QVERIFY(chooser != nullptr);
      title = chooser->windowTitle();
      filters = chooser->nameFilters();
      // fileNameEdit is the object name Qt gives the name field of its own file dialog; a native
      // dialog has no such child.
      shownName = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text();
      ChoosePath(chooser, chosen);
    });
    CSetupDialog dialog(registry.Folder());
    QVERIFY(ShowDialog(&dialog));
    QTest::mouseClick(Control<QPushButton>(&dialog, button), Qt::LeftButton);
    QVERIFY(answerer.AllAnswered());
    QCOMPARE(title, QStringLiteral("Select filename"));
    QCOMPARE(filters, QStringList({QStringLiteral("All Files (*)")}));
    QCOMPARE(shownName, initial);  // not the field's value
    QCOMPARE(Text(&dialog, id), chosen);
    QVERIFY(SaveEnabled(&dialog));
  }

  // Changes every value but ThreadDebug, then compares the whole content of the registry key with
  // a fixed list. ThreadDebug still has to be there, as Save writes untouched values too.
  void SaveWritesEveryValueInOrder() {
    ScopedRegistry registry;
    ModalAnswerer answerer;
    CSetupDialog dialog(registry.Folder());
    QVERIFY(ShowDialog(&dialog));
    struct Typed {
      int id;
      const char* text;
    };
    const Typed typed[] = {
        {1003, "/var/log/torvane.log"}, {1021, "10.0.0.7"},        {1036, "10.0.0.9"},
        {1030, "/etc/t/403.html"},      {1022, "/var/lib/t/stat"}, {1013, "/etc/t/exc.conf"},
        {1014, "/var/lib/t/cache"},     {1026, "/usr/bin/"},       {1011, "/var/lib/clamav"},
        {1012, "/tmp/clamtmp"},         {1028, "/tmp/scan/"},      {1008, "4200"},
    };
    for (const Typed& t : typed) TypeInto(&dialog, t.id, QString::fromUtf8(t.text));
    QTest::mouseClick(Control<QCheckBox>(&dialog, 1004), Qt::LeftButton);
    QTest::mouseClick(Control<QCheckBox>(&dialog, 1035), Qt::LeftButton);
    QTest::mouseClick(Control<QCheckBox>(&dialog, 1037), Qt::LeftButton);
    QTest::mouseClick(Control<QCheckBox>(&dialog, 1041), Qt::LeftButton);
    // One click each from the defaults: 14400 + 3600 = 18000, 60 - 10 = 50, 2097152 - 524288 =
    // 1572864 and 0 + 5 = 5.
    ClickArrow(&dialog, 1007, "up");
    ClickArrow(&dialog, 1039, "down");
    ClickArrow(&dialog, 1010, "down");
    ClickArrow(&dialog, 1043, "up");
    auto* list = Control<QComboBox>(&dialog, 1016);
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Down);  // 14400 to 86400
    QCOMPARE(list->currentText(), QStringLiteral("86400"));
    Save(&dialog);
    // Saving does not disable the button again.
    QVERIFY(SaveEnabled(&dialog));
    QCOMPARE(answerer.Messages(), QStringList());

    struct Expected {
      const char* name;
      // Decides which of the next two is compared: text for REG_SZ, number for REG_DWORD; the
      // other is a filler.
      uint32_t type;
      std::string text;
      uint32_t number;
    };
    // Stands in the order in which ListValues returns the values, which differs from that of the
    // controls. A value added to Save needs its entry at the matching place.
    const Expected expected[] = {
        {"DebugFilename", reg::REG_SZ, "/var/log/torvane.log", 0},
        {"Debug", reg::REG_SZ, "on", 0},
        {"SessionDebugForIP", reg::REG_SZ, "10.0.0.7", 0},
        {"ThreadDebug", reg::REG_SZ, "off", 0},
        {"AccessForbiddenPageTemplateFilename", reg::REG_SZ, "/etc/t/403.html", 0},
        {"ClamAVDirectory", reg::REG_SZ, "/usr/bin/", 0},
        {"ClamAVScanDirectory", reg::REG_SZ, "/tmp/scan/", 0},
        {"ClamAVTempDirectory", reg::REG_SZ, "/tmp/clamtmp", 0},
        {"ClamAVDBDirectory", reg::REG_SZ, "/var/lib/clamav", 0},
        {"StatisticDirectory", reg::REG_SZ, "/var/lib/t/stat", 0},
        {"VirusCacheFilename", reg::REG_SZ, "/var/lib/t/cache", 0},
        {"URIexceptionFilename", reg::REG_SZ, "/etc/t/exc.conf", 0},
        {"MaxSizeForScanning", reg::REG_DWORD, "", 1572864},
        {"ReloadInterval", reg::REG_DWORD, "", 18000},
        {"MaxCacheAge", reg::REG_DWORD, "", 86400},
        {"MaxSaveQueueProcessing", reg::REG_DWORD, "", 4200},
        {"OnScanFailure", reg::REG_SZ, "refuse", 0},
        {"MaintenanceFromIP", reg::REG_SZ, "10.0.0.9", 0},
        {"ConcurrentDatabaseReload", reg::REG_SZ, "off", 0},
        {"MaxScanTime", reg::REG_DWORD, "", 50},
        {"RangeRequests", reg::REG_SZ, "pass", 0},
        {"TrickleAfter", reg::REG_DWORD, "", 5},
    };
    std::vector<reg::Value> values = reg::ListValues(kConfigurationKey);
    // Comes first, so that a surplus or absent value fails here and the loop can index both lists
    // alike.
    QCOMPARE(values.size(), std::size(expected));
    for (size_t i = 0; i < values.size(); ++i) {
      QCOMPARE(values[i].name, std::string(expected[i].name));
      QCOMPARE(values[i].type, expected[i].type);
      if (expected[i].type == reg::REG_SZ) {
        QCOMPARE(values[i].AsText(), expected[i].text);
        QCOMPARE(values[i].data.size(), expected[i].text.size() + 1);  // with its NUL
      } else {
        QCOMPARE(values[i].AsDword(), expected[i].number);
        QCOMPARE(values[i].data.size(), size_t{4});
      }
    }
  }
};

// This main() turns native dialogs off, which the chooser tests need: they reach into Qt's own
// widgets.
SETUP_TEST_MAIN(EditingTest)
#include "editing_test.moc"
