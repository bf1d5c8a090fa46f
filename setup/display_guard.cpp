#include "setup/display_guard.h"

#include <unistd.h>

#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <utility>
#include <vector>

namespace {

struct HeldMessage {
  QtMsgType type;
  const char* szCategory;  // a literal, or null
  QString text;
};

// The handler is a plain function, so its state lives here for the guard's life.
struct GuardState {
  bool bActive = false;
  QtMessageHandler pPrevious = nullptr;
  std::vector<HeldMessage> held;
};
GuardState& State() {
  static GuardState state;
  return state;
}

void HoldMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    std::fputs(kNoDisplayLine, stderr);
    std::fflush(stderr);
    _exit(1);
  }
  // Only the category outlives the call: it is a literal.
  State().held.push_back({type, context.category, text});
}

}  // namespace

CDisplayGuard::CDisplayGuard() {
  GuardState& state = State();
  state.bActive = true;
  state.pPrevious = qInstallMessageHandler(HoldMessage);
}

CDisplayGuard::~CDisplayGuard() { Release(); }

void CDisplayGuard::Release() {
  GuardState& state = State();
  if (!state.bActive) return;
  state.bActive = false;
  qInstallMessageHandler(state.pPrevious);
  std::vector<HeldMessage> held = std::exchange(state.held, {});
  for (const HeldMessage& message : held) {
    QMessageLogContext context(nullptr, 0, nullptr, message.szCategory);
    qt_message_output(message.type, context, message.text);
  }
}
