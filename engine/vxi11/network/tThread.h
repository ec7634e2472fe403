// tThread.h - an engine thread that runs one member function of an object:
// the built-in portmapper's TCP and UDP threads.
//
// tAutoThreadMemberFunctor<T> holds the object and the member function;
// detail::tThread<F> is a COSThread whose body announces itself and calls
// the functor. The object must make the function return before the thread
// is stopped and deleted.
//
// Context: created, started, stopped and deleted by the object's owner; the
// function runs in the new "MX-Device" thread.
// Depends on: COSThread.
#pragma once

#include "engine/os/COSThread.h"

template <class T>
class tAutoThreadMemberFunctor {
 public:
  using Method = void (T::*)();
  tAutoThreadMemberFunctor(T* object, Method method) : m_object(object), m_method(method) {}
  void operator()() const { (m_object->*m_method)(); }

 private:
  T* m_object;
  Method m_method;
};

namespace detail {

template <class F>
class tThread : public COSThread {
 public:
  explicit tThread(const F& functor) : m_functor(functor) {}
  ~tThread() override = default;
  bool InitializationFailed() const override { return false; }

 protected:
  void Body() override {
    SetState(1);
    SignalStarted();
    m_functor();
  }

 private:
  F m_functor;
};

}  // namespace detail
