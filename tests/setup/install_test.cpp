// Install and Uninstall against stand-ins for the filter module: which entry point is
// called, which messages appear, what becomes of the configuration key, and that the
// module is released after every command.
#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "filter/core/settings.h"
#include "setup/setup_dialog.h"
#include "tests/setup/dialog_test_support.h"

namespace reg = platform::registry;

namespace {

// STAND_IN_FOLDER must expand to a string literal, because the slash is joined to it at compile
// time. The variant "both", for example, gives the subfolder both, which is then passed to the
// dialog as its module folder.
QString StandIn(const QString& variant) { return QStringLiteral(STAND_IN_FOLDER "/") + variant; }

// Whether a module from the stand-in folder is mapped into this process.
bool StandInMapped() {
  QFile maps(QStringLiteral("/proc/self/maps"));
  // An unreadable map counts as mapped, so the !StandInMapped() checks fail instead of passing
  // without having looked.
  if (!maps.open(QIODevice::ReadOnly)) return true;
  return maps.readAll().contains(STAND_IN_FOLDER);
}

// The entry points the stand-in was called at, one name a line.
QStringList Calls(const QString& log) {
  QFile file(log);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

}  // namespace

class InstallTest : public QObject {
  Q_OBJECT
 private slots:
  void cleanup() {
    qunsetenv("STAND_IN_RESULT");
    qunsetenv("STAND_IN_CALLS");
  }

  void Commands_data() {
    QTest::addColumn<bool>("install");
    QTest::addColumn<QString>("variant");  // the folder's stand-in; "" for none
    QTest::addColumn<QString>("result");   // what the entry point returns
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<bool>("keyAfter");  // whether the key holds the dialog's values
    const QStringList none;
    const QString registerMissing = QStringLiteral("Entrypoint DllRegisterServer not found");
    const QString unregisterMissing = QStringLiteral("Entrypoint DllUnregisterServer not found");
    const QString caught = QStringLiteral("ERROR catched during LoadLibrary");
    const QStringList reg{QStringLiteral("DllRegisterServer")};
    const QStringList unreg{QStringLiteral("DllUnregisterServer")};
    QTest::newRow("Install") << true << "both"
                             << "0" << none << reg << true;
    QTest::newRow("Install, registering fails")
        << true << "both"
        << "1" << QStringList{QStringLiteral("Registering failed")} << reg << false;
    // Together with the row above, which returns 1, this requires a nonzero result to count as a
    // failure whatever its sign.
    QTest::newRow("Install, negative result")
        << true << "both"
        << "-2147467259" << QStringList{QStringLiteral("Registering failed")} << reg << false;
    QTest::newRow("Install, entry point throws") << true << "both"
                                                 << "throw" << QStringList{caught} << reg << false;
    QTest::newRow("Install, no DllRegisterServer")
        << true << "unregister_only"
        << "0" << QStringList{registerMissing} << none << false;
    // A missing counterpart is reported but does not stop the command: DllRegisterServer is still
    // called and the values are saved. In the row above, the entry point that Install itself needs
    // is missing, and there nothing is called or saved.
    QTest::newRow("Install, no DllUnregisterServer")
        << true << "register_only"
        << "0" << QStringList{unregisterMissing} << reg << true;
    QTest::newRow("Install, no module")
        << true << ""
        << "0" << QStringList{QStringLiteral("LoadLibrary failed")} << none << false;
    QTest::newRow("Uninstall") << false << "both"
                               << "0" << none << unreg << false;
    // An Uninstall that fails must leave the key alone, so the stored value is expected to survive
    // here and in the throwing row below.
    QTest::newRow("Uninstall, unregistering fails")
        << false << "both"
        << "1" << QStringList{QStringLiteral("Unregistering failed")} << unreg << true;
    QTest::newRow("Uninstall, entry point throws")
        << false << "both"
        << "throw" << QStringList{caught} << unreg << true;
    QTest::newRow("Uninstall, no DllUnregisterServer")
        << false << "register_only"
        << "0" << QStringList{unregisterMissing} << none << true;
    QTest::newRow("Uninstall, no DllRegisterServer")
        << false << "unregister_only"
        << "0" << QStringList{registerMissing} << unreg << false;
    QTest::newRow("Uninstall, no module")
        << false << ""
        << "0" << QStringList{QStringLiteral("LoadLibrary failed")} << none << true;
  }
  // Install starts from an empty key (what it saves is the dialog's); Uninstall from a
  // key that holds the dialog's values.
  void Commands() {
    QFETCH(bool, install);
    QFETCH(QString, variant);
    QFETCH(QString, result);
    QFETCH(QStringList, messages);
    QFETCH(QStringList, calls);
    QFETCH(bool, keyAfter);
    ScopedRegistry registry;
    QString log = registry.Folder() + QStringLiteral("/calls");
    qputenv("STAND_IN_CALLS", log.toUtf8());
    qputenv("STAND_IN_RESULT", result.toUtf8());
    // This path differs from the one typed below. After a failed Uninstall the key must still hold
    // stored.log, which also shows that Uninstall does not save the dialog's fields.
    if (!install) StoreText("DebugFilename", "/var/log/stored.log");
    reg::SetValue("SOFTWARE\\Brindlecote\\Other", reg::Value::Text("Kept", "yes"));

    ModalAnswerer answerer;
    // The registry's own folder contains no module, so an empty variant makes the loading fail.
    CSetupDialog dialog(variant.isEmpty() ? registry.Folder() : StandIn(variant));
    QVERIFY(ShowDialog(&dialog));
    TypeInto(&dialog, 1003, QStringLiteral("/var/log/typed.log"));
    // mouseClick delivers the events directly and returns once the button's handler is done, so
    // the checks below need no waiting.
    QTest::mouseClick(Control<QPushButton>(&dialog, install ? 1000 : 1001), Qt::LeftButton);

    // Whole lists are compared, so a second message fails the row just as a missing one does; the
    // same goes for the calls below.
    QCOMPARE(answerer.Messages(), messages);
    QVERIFY(answerer.OnlyOkButtons());
    QCOMPARE(Calls(log), calls);
    // The module has to be gone even when its entry point threw or returned a failure.
    QVERIFY(!StandInMapped());
    // Uninstall keeps the vendor's key and everything else in it.
    QCOMPARE(reg::QueryValue("SOFTWARE\\Brindlecote\\Other", "Kept")->AsText(), "yes");
    std::optional<reg::Value> filename = StoredValue("DebugFilename");
    if (install) {
      QCOMPARE(filename.has_value(), keyAfter);
      if (keyAfter) {
        QCOMPARE(filename->AsText(), std::string("/var/log/typed.log"));
        QCOMPARE(reg::ListValues(kConfigurationKey).size(), size_t{22});  // every value Save writes
      }
    } else {
      QCOMPARE(filename.has_value(), keyAfter);
      if (keyAfter) QCOMPARE(filename->AsText(), std::string("/var/log/stored.log"));
    }
    // Whatever happened, the dialog shows what it showed before.
    QCOMPARE(Text(&dialog, 1003), QStringLiteral("/var/log/typed.log"));
    QCOMPARE(Text(&dialog, 1008), QStringLiteral("1000"));
  }

  void SaveAfterUninstallCreatesTheKeyAgain() {
    ScopedRegistry registry;
    // The values are stored before the dialog is built, because its constructor reads the key.
    StoreText("ClamAVDirectory", "/usr/bin/");
    StoreDword("ReloadInterval", 7200);
    ModalAnswerer answerer;
    CSetupDialog dialog(StandIn(QStringLiteral("both")));
    QVERIFY(ShowDialog(&dialog));
    QTest::mouseClick(Control<QPushButton>(&dialog, 1001), Qt::LeftButton);
    QVERIFY(reg::ListValues(kConfigurationKey).empty());
    QCOMPARE(Text(&dialog, 1026), QStringLiteral("/usr/bin/"));
    QCOMPARE(Text(&dialog, 1002), QStringLiteral("7200"));
    QCOMPARE(Text(&dialog, 1033), QStringLiteral("2 h"));
    // Save was never enabled: a change enables it, and it writes the old values.
    QTest::mouseClick(Control<QCheckBox>(&dialog, 1005), Qt::LeftButton);
    QTest::mouseClick(Control<QPushButton>(&dialog, 1006), Qt::LeftButton);
    QCOMPARE(StoredValue("ClamAVDirectory")->AsText(), std::string("/usr/bin/"));
    QCOMPARE(StoredValue("ReloadInterval")->AsDword(), 7200u);
    QCOMPARE(answerer.Messages(), QStringList());
  }

  void CommandsRepeat() {
    ScopedRegistry registry;
    QString log = registry.Folder() + QStringLiteral("/calls");
    qputenv("STAND_IN_CALLS", log.toUtf8());
    ModalAnswerer answerer;
    CSetupDialog dialog(StandIn(QStringLiteral("both")));
    QVERIFY(ShowDialog(&dialog));
    for (int id : {1000, 1000, 1001, 1000}) {
      QTest::mouseClick(Control<QPushButton>(&dialog, id), Qt::LeftButton);
      // Checking inside the loop catches a module left loaded at the very command that kept it.
      QVERIFY(!StandInMapped());
    }
    QCOMPARE(Calls(log), QStringList({"DllRegisterServer", "DllRegisterServer",
                                      "DllUnregisterServer", "DllRegisterServer"}));
    // The third click removed the key, so this value must come from the last Install.
    QVERIFY(StoredValue("MaxSaveQueueProcessing").has_value());
    QCOMPARE(answerer.Messages(), QStringList());
  }

  void EnterInAFieldRunsInstall_data() {
    QTest::addColumn<int>("id");
    QTest::newRow("text field 1021") << 1021;
    QTest::newRow("number field 1008") << 1008;
    QTest::newRow("kept number field 1032") << 1032;
  }
  void EnterInAFieldRunsInstall() {
    QFETCH(int, id);
    ScopedRegistry registry;
    QString log = registry.Folder() + QStringLiteral("/calls");
    qputenv("STAND_IN_CALLS", log.toUtf8());
    ModalAnswerer answerer;
    CSetupDialog dialog(StandIn(QStringLiteral("both")));
    QVERIFY(ShowDialog(&dialog));
    auto* edit = Control<QLineEdit>(&dialog, id);
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_Return);
    QCOMPARE(Calls(log), QStringList{QStringLiteral("DllRegisterServer")});
    QVERIFY(StoredValue("MaxSizeForScanning").has_value());
    // Return has to run the command without closing the dialog.
    QVERIFY(dialog.isVisible());
    QCOMPARE(answerer.Messages(), QStringList());
  }
};

SETUP_TEST_MAIN(InstallTest)
#include "install_test.moc"
