// The configuration dialog: every setting the table of settings marks as shown, each
// control bound to its row, Save, Install, Uninstall.
//
// Each control's object name is its number: 1004 Debug, 1003 Debug Filename, 1005 thread
// Debug, 1021 session-debug address, 1036 maintenance address, 1008/1009 save-queue rounds
// and spin, 1002/1007/1033 reload interval, spin and text, 1032/1010/1034 scanning size,
// spin and text, 1030/1031 virus-found page, 1022/1023 statistic folder, 1013/1019 URL
// exceptions, 1014/1020 virus cache, 1016 TTL list, 1026/1027 ClamAV folder, 1035 refuse
// what cannot be scanned, 1011/1017 database folder, 1012/1018 temporary folder, 1028/1029
// scan folder, 1038/1039/1040 scan time, spin and text, 1037 reload beside the engine in
// use, 1041 whole downloads, 1042/1043/1044 trickle time, spin and text; buttons 1000
// Install, 1001 Uninstall, 1006 Save, "close" and "about".
#pragma once

#include <QDialog>
#include <QString>
#include <vector>

#include "setup/setup_fields.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;

class CSetupDialog : public QDialog {
  Q_OBJECT
 public:
  // szModuleFolder: the folder whose Torvane.so Install and Uninstall load.
  explicit CSetupDialog(QString szModuleFolder, QWidget* parent = nullptr);

  const SetupFields& Fields() const { return m_fields; }

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  struct TextControl {
    QLineEdit* pEdit;
    SettingRef setting;
  };
  struct NumberControl {
    QLineEdit* pEdit;
    SettingRef setting;
    QLabel* pUnits;                         // the text beside the spin button, if any
    std::string (*pFormatUnits)(uint32_t);  // what it shows of the value
  };
  // Checked: the setting's word checkedWord; unchecked: its other word.
  struct CheckControl {
    QCheckBox* pBox;
    SettingRef setting;
    const char* szCheckedWord;
  };

  void BuildControls();
  QLayout* BuildDebugGroup();
  QLayout* BuildGlobalGroup();
  QLayout* BuildClamAVGroup();
  QLineEdit* AddTextRow(QGridLayout* grid, int row, int column, const char* label, int id,
                        SettingRef setting);
  // textId 0: no text beside the spin button; else formatUnits gives what it shows.
  QLineEdit* AddNumberRow(QGridLayout* grid, int row, const char* label, int id, int spinId,
                          SettingRef setting, const SpinRange& range, int textId,
                          std::string (*formatUnits)(uint32_t), bool bTypingKept);
  QCheckBox* AddCheckBox(const char* text, int id, SettingRef setting, const char* checkedWord);
  void AddBrowseButton(QGridLayout* grid, int row, int id, QLineEdit* edit,
                       const char* initialFileName);
  QPushButton* AddCommandButton(const QString& text, const QString& name);

  // Copies the controls into the fields; a number field that holds no integer keeps
  // its field and shows "Please enter an integer.". Returns false then.
  bool ControlsToFields();
  void FieldsToControls();
  void EnableSave();

  void OnControlChanged();
  void OnKeptNumberTyped();
  void OnSpin(SettingRef setting, const SpinRange& range, int direction);
  void OnBrowseFolder(QLineEdit* edit);
  void OnBrowseFile(QLineEdit* edit, const char* initialFileName);
  void OnSave();
  void OnInstall();
  void OnUninstall();
  // Install (true) or Uninstall (false) through the filter module's entry point.
  void RunRegistrationCommand(bool bInstall);
  void OnAbout();

  std::string ModulePath() const;

  QString m_szModuleFolder;
  SetupFields m_fields;
  std::vector<TextControl> m_textControls;
  std::vector<NumberControl> m_numberControls;
  std::vector<CheckControl> m_checkControls;
  QComboBox* m_pCacheAge = nullptr;
  QPushButton* m_pSave = nullptr;
  QAction* m_pAboutAction = nullptr;
};
