// CVxi11WakeAfterReply.cpp - the held-back dispatcher wake of a link call.
//
// Context: the declaring connection thread. Depends on: CVxi11PhysicalInterface.
#include "engine/vxi11/CVxi11WakeAfterReply.h"

#include "engine/vxi11/CVxi11PhysicalInterface.h"

namespace {
thread_local CVxi11WakeAfterReply* t_scope = nullptr;
}  // namespace

CVxi11WakeAfterReply::CVxi11WakeAfterReply() : m_outer(t_scope) { t_scope = this; }

CVxi11WakeAfterReply::~CVxi11WakeAfterReply() {
  t_scope = m_outer;
  if (m_pending == nullptr) return;
  m_pending->WakeDeferredEvents();
  m_pending->EndCall();
}

bool CVxi11WakeAfterReply::Defer(CVxi11PhysicalInterface* pi) {
  CVxi11WakeAfterReply* scope = t_scope;
  if (scope == nullptr || pi == nullptr) return false;
  if (scope->m_pending == pi) return true;  // its wake is held already
  if (scope->m_pending != nullptr) return false;
  pi->BeginCall();
  scope->m_pending = pi;
  return true;
}
