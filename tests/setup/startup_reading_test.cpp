// What the dialog shows after reading the configuration key at start-up.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "filter/core/settings.h"
#include "setup/setup_dialog.h"
#include "tests/setup/dialog_test_support.h"

namespace {

// This pairs a control id with the name of the registry value shown in it, so that the tests for
// defaults and for stored texts run through the same table.
struct TextValue {
  int id;
  const char* name;
};
// Every text field and the value it shows.
constexpr TextValue kTextValues[] = {
    {1003, "DebugFilename"},       {1021, "SessionDebugForIP"},
    {1036, "MaintenanceFromIP"},   {1030, "AccessForbiddenPageTemplateFilename"},
    {1022, "StatisticDirectory"},  {1013, "URIexceptionFilename"},
    {1014, "VirusCacheFilename"},  {1026, "ClamAVDirectory"},
    {1011, "ClamAVDBDirectory"},   {1012, "ClamAVTempDirectory"},
    {1028, "ClamAVScanDirectory"},
};

}  // namespace

// The tests store values first and build the dialog afterwards, because the constructor does the
// reading; a value stored later is not seen by a dialog that already exists. Tests that only look
// at the fields therefore never show the dialog, while those that click or press keys call
// ShowDialog first.
class StartupReadingTest : public QObject {
  Q_OBJECT
 private slots:
  void EmptyKeyShowsDefaults() {
    ScopedRegistry registry;
    ModalAnswerer answerer;
    // The folder holds no module, which does not matter here: reading the key works without one.
    CSetupDialog dialog(registry.Folder());
    for (const TextValue& value : kTextValues) QCOMPARE(Text(&dialog, value.id), QString());
    QVERIFY(!Control<QCheckBox>(&dialog, 1004)->isChecked());
    QVERIFY(!Control<QCheckBox>(&dialog, 1005)->isChecked());
    QVERIFY(!Control<QCheckBox>(&dialog, 1035)->isChecked());
    // These two boxes stand for settings that are on when their value is absent, so an empty key
    // shows them checked, unlike the three above.
    QVERIFY(Control<QCheckBox>(&dialog, 1037)->isChecked());
    QVERIFY(Control<QCheckBox>(&dialog, 1041)->isChecked());
    QCOMPARE(Text(&dialog, 1038), QStringLiteral("60"));
    // The text beside a number field puts its value into words: 60 seconds become 1 min here, and
    // 14400 seconds divided by 3600 become 4 h below.
    QCOMPARE(Text(&dialog, 1040), QStringLiteral("1 min"));
    QCOMPARE(Text(&dialog, 1042), QStringLiteral("0"));
    // Zero has a wording of its own instead of 0 s.
    QCOMPARE(Text(&dialog, 1044), QStringLiteral("held whole"));
    QCOMPARE(Text(&dialog, 1008), QStringLiteral("1000"));
    QCOMPARE(Text(&dialog, 1002), QStringLiteral("14400"));
    QCOMPARE(Text(&dialog, 1033), QStringLiteral("4 h"));
    QCOMPARE(Text(&dialog, 1032), QStringLiteral("2097152"));
    // The size is divided by 1048576, so 2097152 bytes are 2.0 MB.
    QCOMPARE(Text(&dialog, 1034), QStringLiteral("2.0 MB"));
    QCOMPARE(Control<QComboBox>(&dialog, 1016)->currentText(), QStringLiteral("14400"));
    // Filling the fields at start-up must not count as a change, so Save stays disabled until the
    // user edits something.
    QVERIFY(!Control<QPushButton>(&dialog, 1006)->isEnabled());
    QCOMPARE(answerer.Messages(), QStringList());
  }

  void EveryTextValueReachesItsField() {
    ScopedRegistry registry;
    // Each text contains the name of its own value, so two fields that were mixed up would show
    // the wrong name and fail.
    for (const TextValue& value : kTextValues)
      StoreText(value.name, std::string("/x/") + value.name);
    CSetupDialog dialog(registry.Folder());
    for (const TextValue& value : kTextValues) {
      QCOMPARE(Text(&dialog, value.id), QStringLiteral("/x/") + QString::fromUtf8(value.name));
    }
    QVERIFY(!Control<QPushButton>(&dialog, 1006)->isEnabled());
  }

  void DebugSwitches_data() {
    QTest::addColumn<QString>("switchName");
    QTest::addColumn<QString>("companion");  // the value that must be present first
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("companionPresent");
    QTest::addColumn<int>("box");
    QTest::addColumn<bool>("checked");
    QTest::newRow("Debug on") << "Debug"
                              << "DebugFilename"
                              << "on" << true << 1004 << true;
    // The switch is compared exactly: only the lower-case "on" checks the box, so "On" leaves it
    // clear even with the companion present.
    QTest::newRow("Debug On") << "Debug"
                              << "DebugFilename"
                              << "On" << true << 1004 << false;
    // Without its companion text the switch has no effect, although it is stored as "on".
    QTest::newRow("Debug on, no DebugFilename") << "Debug"
                                                << "DebugFilename"
                                                << "on" << false << 1004 << false;
    QTest::newRow("ThreadDebug on") << "ThreadDebug"
                                    << "SessionDebugForIP"
                                    << "on" << true << 1005 << true;
    QTest::newRow("ThreadDebug ON") << "ThreadDebug"
                                    << "SessionDebugForIP"
                                    << "ON" << true << 1005 << false;
    QTest::newRow("ThreadDebug on, no SessionDebugForIP") << "ThreadDebug"
                                                          << "SessionDebugForIP"
                                                          << "on" << false << 1005 << false;
  }
  void DebugSwitches() {
    QFETCH(QString, switchName);
    QFETCH(QString, companion);
    QFETCH(QString, stored);
    QFETCH(bool, companionPresent);
    QFETCH(int, box);
    QFETCH(bool, checked);
    ScopedRegistry registry;
    StoreText(switchName.toUtf8().constData(), stored.toStdString());
    // The companion is stored after the switch, so the order in which the values were written must
    // not matter.
    if (companionPresent) StoreText(companion.toUtf8().constData(), "x");
    CSetupDialog dialog(registry.Folder());
    QCOMPARE(Control<QCheckBox>(&dialog, box)->isChecked(), checked);
  }

  // Each box shows what the filter will do: "refuse" in any letter case refuses, anything
  // else (or nothing) delivers; the reload beside the engine is on unless exactly "off".
  void CheckBoxes_data() {
    QTest::addColumn<int>("box");
    QTest::addColumn<QString>("name");
    // The dash keeps "no value stored" apart from any text a row might store.
    QTest::addColumn<QString>("stored");  // "-": no value
    QTest::addColumn<bool>("checked");
    QTest::newRow("refuse: absent") << 1035 << "OnScanFailure"
                                    << "-" << false;
    QTest::newRow("refuse: deliver") << 1035 << "OnScanFailure"
                                     << "deliver" << false;
    QTest::newRow("refuse: refuse") << 1035 << "OnScanFailure"
                                    << "refuse" << true;
    QTest::newRow("refuse: Refuse") << 1035 << "OnScanFailure"
                                    << "Refuse" << true;
    QTest::newRow("refuse: other text") << 1035 << "OnScanFailure"
                                        << "block" << false;
    QTest::newRow("reload: absent") << 1037 << "ConcurrentDatabaseReload"
                                    << "-" << true;
    QTest::newRow("reload: on") << 1037 << "ConcurrentDatabaseReload"
                                << "on" << true;
    QTest::newRow("reload: off") << 1037 << "ConcurrentDatabaseReload"
                                 << "off" << false;
    // Case matters for this value, unlike for "refuse" above: "Off" is not "off", so the reload
    // stays on.
    QTest::newRow("reload: Off") << 1037 << "ConcurrentDatabaseReload"
                                 << "Off" << true;
    QTest::newRow("reload: other text") << 1037 << "ConcurrentDatabaseReload"
                                        << "no" << true;
    QTest::newRow("whole: absent") << 1041 << "RangeRequests"
                                   << "-" << true;
    QTest::newRow("whole: whole") << 1041 << "RangeRequests"
                                  << "whole" << true;
    QTest::newRow("whole: pass") << 1041 << "RangeRequests"
                                 << "pass" << false;
    // Here "pass" is recognised in any letter case, and other text, such as "parts" below, falls
    // back to whole and leaves the box checked.
    QTest::newRow("whole: PASS") << 1041 << "RangeRequests"
                                 << "PASS" << false;
    QTest::newRow("whole: other text") << 1041 << "RangeRequests"
                                       << "parts" << true;
  }
  void CheckBoxes() {
    QFETCH(int, box);
    QFETCH(QString, name);
    QFETCH(QString, stored);
    QFETCH(bool, checked);
    ScopedRegistry registry;
    if (stored != QStringLiteral("-")) StoreText(name.toUtf8().constData(), stored.toStdString());
    CSetupDialog dialog(registry.Folder());
    QCOMPARE(Control<QCheckBox>(&dialog, box)->isChecked(), checked);
    QVERIFY(!Control<QPushButton>(&dialog, 1006)->isEnabled());
  }

  // A value stored with another type than the filter reads counts as absent, as for the
  // filter: a number written as text shows the default (not the bytes of the text), and
  // Save writes that default back as a number.
  void WrongTypesAreAbsent() {
    ScopedRegistry registry;
    StoreText("MaxSizeForScanning", "3145728");
    StoreText("ReloadInterval", "7200");
    StoreText("MaxScanTime", "30");
    StoreText("MaxCacheAge", "86400");
    StoreText("MaxSaveQueueProcessing", "200");
    // The opposite mistake: values that should be texts are stored as numbers and must leave their
    // fields empty.
    StoreDword("ClamAVDirectory", 7);
    StoreDword("MaintenanceFromIP", 10);
    StoreDword("OnScanFailure", 1);
    // Taken as a switch, this 0 would clear the box. Being a number it counts as absent, so box
    // 1037 is expected to be checked.
    StoreDword("ConcurrentDatabaseReload", 0);
    StoreDword("RangeRequests", 1);
    // Debug itself is a proper text, but its companion is now a number and so counts as absent.
    // That is why box 1004 must stay clear.
    StoreDword("DebugFilename", 1);
    StoreText("Debug", "on");
    // A number of other than four bytes is no REG_DWORD value the filter reads.
    platform::registry::Value shortNumber = platform::registry::Value::Dword("MaxScanTime", 5);
    // The type stays REG_DWORD while the data shrinks to two bytes, so only a check of the size
    // can reject this value.
    shortNumber.data.resize(2);
    CSetupDialog dialog(registry.Folder());
    QCOMPARE(Text(&dialog, 1032), QStringLiteral("2097152"));
    QCOMPARE(Text(&dialog, 1034), QStringLiteral("2.0 MB"));
    QCOMPARE(Text(&dialog, 1002), QStringLiteral("14400"));
    QCOMPARE(Text(&dialog, 1038), QStringLiteral("60"));
    QCOMPARE(Control<QComboBox>(&dialog, 1016)->currentText(), QStringLiteral("14400"));
    QCOMPARE(Text(&dialog, 1008), QStringLiteral("1000"));
    QCOMPARE(Text(&dialog, 1026), QString());
    QCOMPARE(Text(&dialog, 1036), QString());
    QCOMPARE(Text(&dialog, 1003), QString());
    QVERIFY(!Control<QCheckBox>(&dialog, 1004)->isChecked());  // no DebugFilename text
    QVERIFY(!Control<QCheckBox>(&dialog, 1035)->isChecked());
    QVERIFY(Control<QCheckBox>(&dialog, 1037)->isChecked());
    QVERIFY(Control<QCheckBox>(&dialog, 1041)->isChecked());

    // This replaces the text "30" stored under the same name. A second dialog is needed because
    // the first has already done its reading; if the short number were accepted, the field would
    // show 5 instead of 60.
    platform::registry::SetValue(kConfigurationKey, shortNumber);
    CSetupDialog again(registry.Folder());
    QCOMPARE(Text(&again, 1038), QStringLiteral("60"));
    QVERIFY(ShowDialog(&again));
    // Save is disabled after start-up, so an unrelated box is toggled first to enable it.
    QTest::mouseClick(Control<QCheckBox>(&again, 1005), Qt::LeftButton);
    QTest::mouseClick(Control<QPushButton>(&again, 1006), Qt::LeftButton);
    for (const char* name : {"MaxSizeForScanning", "ReloadInterval", "MaxScanTime"}) {
      const auto saved = StoredValue(name);
      // The test for presence comes first, because the type and the data may only be read from a
      // value that exists.
      QVERIFY2(saved && saved->type == platform::registry::REG_DWORD && saved->data.size() == 4,
               name);
    }
    // Save writes what the field showed, the default 2097152, and not the 3145728 of the text that
    // was ignored.
    QCOMPARE(StoredValue("MaxSizeForScanning")->AsDword(), 2097152u);
    QCOMPARE(StoredValue("MaxScanTime")->AsDword(), 60u);
  }

  void CacheAgeSelection_data() {
    QTest::addColumn<uint>("stored");
    QTest::addColumn<QString>("selected");
    QTest::newRow("entry") << 86400u << "86400";
    QTest::newRow("last entry") << 220752000u << "220752000";
    // The stored number is matched as the beginning of an entry's text, so 144 selects 14400
    // although the two numbers differ.
    QTest::newRow("prefix of an entry") << 144u << "14400";
    QTest::newRow("no entry begins with it") << 3600u << "";
    // No entry begins with the digit 0, so zero selects nothing.
    QTest::newRow("zero") << 0u << "";
  }
  void CacheAgeSelection() {
    QFETCH(uint, stored);
    QFETCH(QString, selected);
    ScopedRegistry registry;
    StoreDword("MaxCacheAge", stored);
    CSetupDialog dialog(registry.Folder());
    auto* list = Control<QComboBox>(&dialog, 1016);
    // An index below zero means that nothing is selected, which is compared as an empty text.
    QCOMPARE(list->currentIndex() < 0 ? QString() : list->currentText(), selected);
  }

  // A stored number that no entry begins with is kept by Save (0 would expire every
  // cached URL a second after it was cached); a selection made afterwards is saved.
  void CacheAgeWithoutEntryIsKeptBySave_data() {
    QTest::addColumn<uint>("stored");
    QTest::newRow("3600") << 3600u;
    QTest::newRow("zero") << 0u;
    // This is the largest 32-bit number. It would come back altered if it passed through a signed
    // or a narrower range on its way to Save.
    QTest::newRow("largest") << 4294967295u;
  }
  void CacheAgeWithoutEntryIsKeptBySave() {
    QFETCH(uint, stored);
    ScopedRegistry registry;
    StoreDword("MaxCacheAge", stored);
    CSetupDialog dialog(registry.Folder());
    QVERIFY(ShowDialog(&dialog));
    // Save is still disabled, so this click must not write anything.
    QTest::mouseClick(Control<QPushButton>(&dialog, 1006), Qt::LeftButton);  // disabled
    QCOMPARE(StoredValue("MaxCacheAge")->AsDword(), stored);
    // A change elsewhere enables Save. The cache age itself is untouched, so the stored number has
    // to survive the saving even though the list has no entry for it.
    QTest::mouseClick(Control<QCheckBox>(&dialog, 1004), Qt::LeftButton);
    QTest::mouseClick(Control<QPushButton>(&dialog, 1006), Qt::LeftButton);
    QCOMPARE(StoredValue("MaxCacheAge")->AsDword(), stored);
    QCOMPARE(Control<QComboBox>(&dialog, 1016)->currentIndex(), -1);

    auto* list = Control<QComboBox>(&dialog, 1016);
    list->setFocus();
    // From the state without a selection, the down key moves to an entry, which then replaces the
    // kept number at the next Save.
    QTest::keyClick(list, Qt::Key_Down);
    QVERIFY(list->currentIndex() >= 0);
    QTest::mouseClick(Control<QPushButton>(&dialog, 1006), Qt::LeftButton);
    QCOMPARE(StoredValue("MaxCacheAge")->AsDword(), list->currentText().toUInt());
  }

  void LongTexts_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("shown");
    QTest::newRow("255 characters") << 255 << true;
    // The limit lies at 255 characters. A text one longer is not cut to fit; the field stays
    // empty.
    QTest::newRow("256 characters") << 256 << false;
    QTest::newRow("1000 characters") << 1000 << false;
  }
  void LongTexts() {
    QFETCH(int, length);
    QFETCH(bool, shown);
    ScopedRegistry registry;
    std::string text(length, 'd');
    StoreText("ClamAVDBDirectory", text);
    CSetupDialog dialog(registry.Folder());
    QVERIFY(ShowDialog(&dialog));
    QCOMPARE(Text(&dialog, 1011), shown ? QString::fromStdString(text) : QString());
    // Saving after the long text was dropped replaces it in the key with an empty text, so the
    // value still exists afterwards but no longer holds the original.
    QTest::mouseClick(Control<QCheckBox>(&dialog, 1005), Qt::LeftButton);
    QTest::mouseClick(Control<QPushButton>(&dialog, 1006), Qt::LeftButton);
    QCOMPARE(QString::fromStdString(StoredValue("ClamAVDBDirectory")->AsText()),
             shown ? QString::fromStdString(text) : QString());
  }

  void NumbersRead_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<uint>("stored");
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("shown");
    // Zero means that the row has no descriptive text to check; NumbersRead then skips the second
    // comparison.
    QTest::addColumn<int>("textId");
    QTest::addColumn<QString>("text");
    // A number outside 100 to 86400 gives the default 1000 and is not moved to the nearest limit:
    // 99 does not become 100, nor 86401 become 86400. The two rows between these cover the limits
    // themselves, which are accepted.
    QTest::newRow("rounds below range")
        << "MaxSaveQueueProcessing" << 99u << 1008 << "1000" << 0 << "";
    QTest::newRow("rounds at 100") << "MaxSaveQueueProcessing" << 100u << 1008 << "100" << 0 << "";
    QTest::newRow("rounds at 86400")
        << "MaxSaveQueueProcessing" << 86400u << 1008 << "86400" << 0 << "";
    QTest::newRow("rounds above range")
        << "MaxSaveQueueProcessing" << 86401u << 1008 << "1000" << 0 << "";
    // 5000 seconds are about 1.39 hours, but the text gives whole hours only, while the field
    // keeps the exact number.
    QTest::newRow("interval 5000") << "ReloadInterval" << 5000u << 1002 << "5000" << 1033 << "1 h";
    QTest::newRow("interval 43200")
        << "ReloadInterval" << 43200u << 1002 << "43200" << 1033 << "12 h";
    QTest::newRow("size 3 MiB") << "MaxSizeForScanning" << 3145728u << 1032 << "3145728" << 1034
                                << "3.0 MB";
    // 1310720 divided by 1048576 is exactly 1.25. With one decimal this is shown as 1.2, not 1.3.
    QTest::newRow("size 1.25 MiB")
        << "MaxSizeForScanning" << 1310720u << 1032 << "1310720" << 1034 << "1.2 MB";
    // Zero is a valid stored value here, not an absent one: the field shows 0 instead of the
    // default 60, and the text says no limit.
    QTest::newRow("scan time 0") << "MaxScanTime" << 0u << 1038 << "0" << 1040 << "no limit";
    QTest::newRow("scan time 45") << "MaxScanTime" << 45u << 1038 << "45" << 1040 << "45 s";
    QTest::newRow("trickle after 10") << "TrickleAfter" << 10u << 1042 << "10" << 1044 << "10 s";
    QTest::newRow("100 MB") << "MaxSizeForScanning" << 104857600u << 1032 << "104857600" << 1034
                            << "100.0 MB";
    // Above a minute the remainder is added: 90 seconds are one minute and 30 seconds.
    QTest::newRow("scan time 90") << "MaxScanTime" << 90u << 1038 << "90" << 1040 << "1 min 30 s";
    // The scan time is never put in hours here: 7200 divided by 60 gives 120 min, while the reload
    // interval shows the same number as 2 h. A stored value beyond the arrows' reach is still
    // shown unchanged.
    QTest::newRow("scan time 7200 (beyond the arrows)")
        << "MaxScanTime" << 7200u << 1038 << "7200" << 1040 << "120 min";
  }
  void NumbersRead() {
    QFETCH(QString, name);
    QFETCH(uint, stored);
    QFETCH(int, id);
    QFETCH(QString, shown);
    QFETCH(int, textId);
    QFETCH(QString, text);
    ScopedRegistry registry;
    StoreDword(name.toUtf8().constData(), stored);
    CSetupDialog dialog(registry.Folder());
    QCOMPARE(Text(&dialog, id), shown);
    if (textId != 0) QCOMPARE(Text(&dialog, textId), text);
  }
};

SETUP_TEST_MAIN(StartupReadingTest)
#include "startup_reading_test.moc"
