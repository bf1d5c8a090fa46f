// Shared pieces of the dialog tests: a private registry file, the answering of
// modal windows as a user would, and access to controls by their number.
#pragma once

#include <QApplication>
#include <QObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "platform/registry_store.h"

// A registry file of its own in a fresh folder, named by $TORVANE_REGISTRY while the
// object lives.
class ScopedRegistry {
 public:
  ScopedRegistry();
  ~ScopedRegistry();
  QString Folder() const { return m_dir.path(); }

 private:
  QTemporaryDir m_dir;
};

// While it lives, answers every modal window and popup from the event loop: a message
// box is recorded and closed with its OK button; any other window or popup goes to the
// next queued answer (or is recorded as unexpected and closed).
class ModalAnswerer : public QObject {
 public:
  using Answer = std::function<void(QWidget*)>;
  ModalAnswerer();

  void Queue(Answer answer) { m_answers.push_back(std::move(answer)); }
  // Texts of the message boxes seen so far; "unexpected: <title>" for other windows.
  QStringList Messages() const { return m_messages; }
  // Whether every box seen had exactly one button, OK.
  bool OnlyOkButtons() const { return m_bOnlyOk; }
  bool AllAnswered() const { return m_answers.empty(); }

 private:
  void Poll();
  void Handle(QWidget* window);

  QTimer m_timer;
  QStringList m_messages;
  std::deque<Answer> m_answers;
  bool m_bOnlyOk = true;
  bool m_bPending = false;
};

template <class T>
T* Control(QWidget* dialog, int id) {
  return dialog->findChild<T*>(QString::number(id));
}

// The text a field or a fixed text shows.
QString Text(QWidget* dialog, int id);

// Shows the dialog and waits until it is on screen, so that clicks reach it.
bool ShowDialog(QWidget* dialog);
// Clicks the "up" or "down" arrow of a spin button.
void ClickArrow(QWidget* dialog, int spinId, const char* arrow);
// Selects all of a text field and types text in its place, key by key (an empty
// text: Backspace).
void TypeInto(QWidget* dialog, int id, const QString& text);
// Types path into a file dialog's file name field and presses its accepting button.
void ChoosePath(QWidget* fileDialog, const QString& path);

// Registry access under the configuration key.
std::optional<platform::registry::Value> StoredValue(const char* name);
void StoreText(const char* name, const std::string& text);
void StoreDword(const char* name, uint32_t number);

// main() of a test executable: native dialogs off, so choosers are Qt's own widgets.
#define SETUP_TEST_MAIN(TestClass)                           \
  int main(int argc, char** argv) {                          \
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs); \
    QApplication application(argc, argv);                    \
    TestClass test;                                          \
    return QTest::qExec(&test, argc, argv);                  \
  }
