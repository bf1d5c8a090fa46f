/*
 * Works the setup dialog as a user would, with real clicks and key presses, against a registry
 * file of its own. While a test is held up in a modal window, a timer in ModalAnswerer finds that
 * window and passes it to Handle through the event loop. Message boxes are noted and clicked away
 * there; other windows take the next queued answer. The remaining helpers fill in fields, choose
 * files and read or write the stored configuration directly, so a test can compare the dialog with
 * the store.
 */
#include "tests/setup/dialog_test_support.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "filter/core/settings.h"

namespace reg = platform::registry;

ScopedRegistry::ScopedRegistry() {
  qputenv("TORVANE_REGISTRY", (m_dir.path() + QStringLiteral("/registry.reg")).toUtf8());
}

ScopedRegistry::~ScopedRegistry() { qunsetenv("TORVANE_REGISTRY"); }

ModalAnswerer::ModalAnswerer() {
  m_timer.setInterval(5);
  connect(&m_timer, &QTimer::timeout, this, &ModalAnswerer::Poll);
  m_timer.start();
}

void ModalAnswerer::Poll() {
  // One window is in hand at a time: without this check, every tick before the queued call runs
  // would queue the same window again.
  if (m_bPending) return;
  // A popup such as a menu lies over a modal window and takes the input, so it is answered first.
  QWidget* window = QApplication::activePopupWidget();
  if (window == nullptr) window = QApplication::activeModalWidget();
  if (window == nullptr || !window->isVisible()) return;
  // Answered from the event loop, not from this timer: an answer that opens another
  // modal window must not block the timer that answers that window.
  m_bPending = true;
  QMetaObject::invokeMethod(
      this,
      [this, target = QPointer<QWidget>(window)] {
        m_bPending = false;
        // The window may have closed or been destroyed since the timer saw it; the QPointer is
        // then null. The flag is already cleared, so a window opened by the answer can be picked
        // up.
        if (target != nullptr && target->isVisible()) Handle(target);
      },
      Qt::QueuedConnection);
}

void ModalAnswerer::Handle(QWidget* window) {
  if (auto* box = qobject_cast<QMessageBox*>(window)) {
    m_messages << box->text();
    QList<QAbstractButton*> buttons = box->buttons();
    // A box with Yes and No, for example, is still clicked away so that the test goes on, but the
    // flag remembers that it asked something.
    if (buttons.size() != 1 || box->standardButton(buttons.first()) != QMessageBox::Ok) {
      m_bOnlyOk = false;
    }
    QTest::mouseClick(buttons.first(), Qt::LeftButton);
    return;
  }
  if (m_answers.empty()) {
    m_messages << QStringLiteral("unexpected: ") + window->windowTitle();
    // Closing the window ends its modal loop; otherwise the test would hang instead of reporting
    // the title.
    window->close();
    return;
  }
  Answer answer = std::move(m_answers.front());
  // Removed before it is called, because an answer may open another window, and that one must get
  // the next answer in the queue.
  m_answers.pop_front();
  answer(window);
}

QString Text(QWidget* dialog, int id) {
  // An id that belongs to no line edit is taken to be a label, which has to exist.
  if (auto* edit = Control<QLineEdit>(dialog, id)) return edit->text();
  return Control<QLabel>(dialog, id)->text();
}

bool ShowDialog(QWidget* dialog) {
  dialog->show();
  return QTest::qWaitForWindowExposed(dialog);
}

void ClickArrow(QWidget* dialog, int spinId, const char* arrow) {
  QWidget* spin = Control<QWidget>(dialog, spinId);
  QTest::mouseClick(spin->findChild<QToolButton*>(arrow), Qt::LeftButton);
}

void TypeInto(QWidget* dialog, int id, const QString& text) {
  auto* edit = Control<QLineEdit>(dialog, id);
  edit->setFocus();
  // Selects the old text, so typing replaces it instead of adding to it.
  QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
  // The first key replaces the selection, so a number field is never empty on the way.
  if (text.isEmpty()) QTest::keyClick(edit, Qt::Key_Backspace);
  QTest::keyClicks(edit, text);
}

void ChoosePath(QWidget* fileDialog, const QString& path) {
  auto* name = fileDialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
  name->setFocus();
  QTest::keyClick(name, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClicks(name, path);
  // The completer may have opened its list over the dialog.
  if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
  auto* box = fileDialog->findChild<QDialogButtonBox*>();
  QPushButton* accept = box->button(QDialogButtonBox::Open);
  if (accept == nullptr) accept = box->button(QDialogButtonBox::Save);
  // A dialog with neither an Open nor a Save button is accepted by its first button.
  if (accept == nullptr) accept = qobject_cast<QPushButton*>(box->buttons().first());
  QTest::mouseClick(accept, Qt::LeftButton);
}

std::optional<reg::Value> StoredValue(const char* name) {
  return reg::QueryValue(kConfigurationKey, name);
}

void StoreText(const char* name, const std::string& text) {
  reg::SetValue(kConfigurationKey, reg::Value::Text(name, text));
}

void StoreDword(const char* name, uint32_t number) {
  reg::SetValue(kConfigurationKey, reg::Value::Dword(name, number));
}
