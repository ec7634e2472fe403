// os_layer_test.cpp - the engine's OS layer over the kernel stand-in:
// semaphore waits and limit, mutex holds under a thread release, the thread start handshake and
// join, Linux sockets (partial sends, peer close, bounded connect, shutdown waking a blocked
// thread), byte order, and the USB device's interrupt path.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/os/COSByteOrder.h"
#include "engine/os/COSMutex.h"
#include "engine/os/COSSemaphore.h"
#include "engine/os/COSTcpSocket.h"
#include "engine/os/COSThread.h"
#include "engine/os/COSUdpSocket.h"
#include "engine/os/COSUsbDeviceManager.h"
#include "engine/os/OSStatus.h"
#include "platform/kernel.h"
#include "platform/net.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// One tick of 1 ms for the timed waits, restored afterwards.
class FastTicks : public ::testing::Test {
 protected:
  void SetUp() override {
    m_saved = plat::tick_microseconds();
    plat::set_tick_microseconds(1000);
  }
  void TearDown() override { plat::set_tick_microseconds(m_saved); }

 private:
  uint32_t m_saved = 0;
};

// ------------------------------------------------------------- semaphore ---

using Semaphore = FastTicks;

TEST_F(Semaphore, WaitsPollTickAndForever) {
  COSSemaphore semaphore;
  semaphore.Initialize(0, 1);
  ASSERT_FALSE(semaphore.InitializationFailed());
  uint32_t status = 0;
  semaphore.Wait(0, &status);
  EXPECT_EQ(kOSStatusTimeout, status) << "a poll of an empty semaphore";
  const plat::tick_t before = plat::now_ticks();
  semaphore.Wait(5, &status);  // 5 ms: one tick
  EXPECT_EQ(kOSStatusTimeout, status);
  EXPECT_GE(plat::now_ticks(), before + 1);
  std::thread poster([&] { semaphore.Post(); });
  semaphore.Wait(kOSWaitForever, &status);
  EXPECT_EQ(kOSStatusSuccess, status);
  poster.join();
  semaphore.Destroy();
}

TEST_F(Semaphore, PostAtTheLimitCountsAndAboveItIsDropped) {
  COSSemaphore semaphore;
  semaphore.Initialize(0, 2);
  for (int i = 0; i < 5; ++i) semaphore.Post();
  EXPECT_EQ(3u, semaphore.Count()) << "the count reaches the limit plus one";
  semaphore.Destroy();

  COSSemaphore many;
  many.Initialize(1, 2);
  many.Post(5);
  EXPECT_EQ(3u, many.Count()) << "several counts at once stop where single posts would";
  many.Post(2);
  EXPECT_EQ(3u, many.Count());
  many.Destroy();
}

// ----------------------------------------------------------------- mutex ---

// A thread release that meets a thread taking an engine mutex: the hold
// takes the mutex all the same and leaves the release for the thread's next
// wait; the breakable hold gives up, reports it, and the release is used up.
struct sHoldCase {
  const char* name;
  bool breakable;
  bool locked;          // the section ran with the mutex held
  bool releasePending;  // the thread's next wait (a delay) is broken
};

void PrintTo(const sHoldCase& c, std::ostream* os) { *os << c.name; }

class MutexHoldRelease : public FastTicks, public ::testing::WithParamInterface<sHoldCase> {};

TEST_P(MutexHoldRelease, ReleaseIsHandedOnOrReported) {
  const sHoldCase& c = GetParam();
  COSMutex mutex;
  mutex.Initialize();
  std::atomic<plat::thread_handle> handle{0};
  std::atomic<bool> go{false};
  std::atomic<bool> locked{false};
  std::atomic<bool> delayBroken{false};
  std::thread taker([&] {
    handle.store(plat::thread_self());
    while (!go.load()) std::this_thread::yield();  // not a kernel wait: the release stays pending
    if (c.breakable) {
      COSMutexBreakableHold hold(mutex);
      locked.store(hold.Locked());
    } else {
      COSMutexHold hold(mutex);
      locked.store(true);
    }
    delayBroken.store(!plat::delay(5));
  });
  while (handle.load() == 0) std::this_thread::yield();
  plat::thread_release(handle.load());  // the taker's next kernel wait is its lock
  go.store(true);
  taker.join();
  EXPECT_EQ(c.locked, locked.load());
  EXPECT_EQ(c.releasePending, delayBroken.load());
  uint32_t status = 0;
  mutex.Lock(&status);  // the section gave the mutex back
  EXPECT_EQ(0u, status);
  mutex.Unlock();
  mutex.Destroy();
}

INSTANTIATE_TEST_SUITE_P(Holds, MutexHoldRelease,
                         ::testing::Values(sHoldCase{"Hold", false, true, true},
                                           sHoldCase{"Breakable", true, false, false}),
                         [](const ::testing::TestParamInfo<sHoldCase>& info) {
                           return info.param.name;
                         });

// ---------------------------------------------------------------- thread ---

class CTestThread : public COSThread {
 public:
  enum eBehaviour { kAnnounce, kForgetState, kStopItself };
  explicit CTestThread(eBehaviour behaviour) : m_behaviour(behaviour) {}
  ~CTestThread() override { Stop(); }
  bool InitializationFailed() const override { return false; }
  std::atomic<bool> ran{false};

 protected:
  void Body() override {
    if (m_behaviour != kForgetState) SetState(1);
    SignalStarted();
    ran.store(true);
    if (m_behaviour == kStopItself) Stop();  // must not join itself
  }

 private:
  eBehaviour m_behaviour;
};

TEST(COSThread, StartReportsWhetherTheBodyAnnouncedItself) {
  CTestThread good(CTestThread::kAnnounce);
  uint32_t status = 99;
  good.Start(4, &status);
  EXPECT_EQ(kOSStatusSuccess, status);
  EXPECT_EQ(4, plat::thread_priority(good.GetThreadHandle()));
  EXPECT_STREQ("MX-Device", plat::thread_name(good.GetThreadHandle()));
  good.Stop();
  EXPECT_TRUE(good.ran.load());

  CTestThread silent(CTestThread::kForgetState);
  silent.Start(4, &status);
  EXPECT_EQ(kOSStatusFailed, status);
}

TEST(COSThread, StopFromTheThreadItselfDoesNotJoinItself) {
  CTestThread self(CTestThread::kStopItself);
  uint32_t status = 0;
  self.Start(8, &status);
  ASSERT_EQ(kOSStatusSuccess, status);
  self.Stop();  // joins from outside: the body has returned
  EXPECT_TRUE(self.ran.load());
}

// Spins (bounded) until the flag is set; false after 10 s.
bool SpinUntil(const std::atomic<bool>& flag) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class CLateSignalThread : public COSThread {
 public:
  ~CLateSignalThread() override { Stop(); }
  bool InitializationFailed() const override { return false; }
  std::atomic<bool> signalling{false};
  std::atomic<bool> mayPost{false};

 protected:
  void Body() override {
    SetState(1);
    signalling.store(true);
    // Held before the post until the test lets it go (bounded by the test).
    SpinUntil(mayPost);
    SignalStarted();
  }
};

// A body that found the start semaphore while Start waited, and posts it only
// after Start's wait was broken and Start has returned, must post a semaphore
// that still exists.
TEST(COSThread, SignalAfterABrokenStartWaitPostsASemaphoreThatStillExists) {
  CLateSignalThread thread;
  std::atomic<plat::thread_handle> starter{0};
  std::atomic<bool> returned{false};
  std::atomic<uint32_t> startStatus{99};
  // The body is held before its post until Start has given up.
  std::thread caller([&] {
    starter.store(plat::thread_self());
    uint32_t status = 0;
    thread.Start(8, &status);
    startStatus.store(status);
    returned.store(true);
  });
  const bool signalling = SpinUntil(thread.signalling);
  plat::thread_release(starter.load());
  const bool startReturned = SpinUntil(returned);
  thread.mayPost.store(true);
  caller.join();
  thread.Stop();
  ASSERT_TRUE(signalling);
  ASSERT_TRUE(startReturned);
  EXPECT_EQ(kOSStatusFailed, startStatus.load()) << "a broken wait is a failed start";
}

// --------------------------------------------------------------- sockets ---

struct SConnectedPair {
  COSTcpSocket listener;
  COSTcpSocket client;
  COSTcpSocket server;
};

void Connect(SConnectedPair* pair) {
  uint32_t status = 0;
  pair->listener.Create(&status);
  pair->listener.Listen(0, &status);
  ASSERT_EQ(0u, status);
  ASSERT_NE(0, pair->listener.GetLocalPort());
  pair->client.Create(&status);
  pair->client.Connect(kLoopback, pair->listener.GetLocalPort(), 1000, &status);
  ASSERT_EQ(0u, status);
  pair->server = COSTcpSocket::Accept(pair->listener, &status);
  ASSERT_EQ(0u, status);
  EXPECT_EQ(kLoopback, pair->server.GetPeerAddress());
  EXPECT_EQ(pair->client.GetLocalPort(), pair->server.GetPeerPort());
}

TEST(COSTcpSocket, SendDeliversEveryByteOfALargeBuffer) {
  SConnectedPair pair;
  Connect(&pair);
  std::vector<unsigned char> data(4 * 1024 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  std::vector<unsigned char> received;
  std::thread reader([&] {
    std::vector<unsigned char> chunk(65536);
    uint32_t status = 0;
    while (received.size() < data.size()) {
      const size_t n = pair.server.Receive(chunk.data(), chunk.size(), &status);
      if (status != 0) break;
      received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
    }
  });
  uint32_t status = 0;
  EXPECT_EQ(data.size(), pair.client.Send(data.data(), data.size(), &status));
  EXPECT_EQ(0u, status);
  reader.join();
  EXPECT_TRUE(received == data);
  pair.client.Close();
  pair.server.Close();
  pair.listener.Close();
}

TEST(COSTcpSocket, PeerCloseIsASocketErrorAndNeverASignal) {
  SConnectedPair pair;
  Connect(&pair);
  pair.client.Close();
  pair.client.Close();  // a closed record does nothing
  unsigned char byte = 0;
  uint32_t status = 0;
  EXPECT_EQ(0u, pair.server.Receive(&byte, 1, &status));
  EXPECT_EQ(kOSStatusSocketError, status);
  // Sending into the closed connection fails with a status (no SIGPIPE).
  std::vector<unsigned char> data(65536, 1);
  status = 0;
  size_t sent = 1;
  for (int i = 0; i < 64 && status == 0; ++i)
    sent = pair.server.Send(data.data(), data.size(), &status);
  EXPECT_EQ(kOSStatusSocketError, status);
  EXPECT_EQ(0u, sent);
  COSTcpSocket none;
  status = 0;
  EXPECT_EQ(0u, none.Receive(&byte, 1, &status));
  EXPECT_EQ(kOSStatusSocketError, status);
  pair.server.Close();
  pair.listener.Close();
}

TEST(COSTcpSocket, ShutdownWakesAThreadBlockedInAcceptOrReceive) {
  SConnectedPair pair;
  Connect(&pair);
  std::promise<uint32_t> acceptResult;
  std::promise<uint32_t> receiveResult;
  std::thread acceptor([&] {
    uint32_t status = 0;
    COSTcpSocket::Accept(pair.listener, &status);
    acceptResult.set_value(status);
  });
  std::thread receiver([&] {
    unsigned char byte = 0;
    uint32_t status = 0;
    pair.server.Receive(&byte, 1, &status);
    receiveResult.set_value(status);
  });
  pair.listener.Shutdown();
  pair.server.Shutdown();
  auto accepted = acceptResult.get_future();
  auto received = receiveResult.get_future();
  ASSERT_EQ(std::future_status::ready, accepted.wait_for(std::chrono::seconds(10)));
  ASSERT_EQ(std::future_status::ready, received.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(kOSStatusSocketError, accepted.get());
  EXPECT_EQ(kOSStatusSocketError, received.get());
  acceptor.join();
  receiver.join();
  pair.listener.Close();
  pair.server.Close();
  pair.client.Close();
}

TEST(COSTcpSocket, ConnectIsBoundedByItsTimeOut) {
  // A listener whose accept queue is full drops further connection requests.
  namespace net = plat::net;
  const int listener = net::open(net::Transport::kTcp);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(0, net::bind(listener, net::Endpoint{kLoopback, 0}));
  ASSERT_EQ(0, net::listen(listener, 0));
  net::Endpoint bound;
  ASSERT_EQ(0, net::local_endpoint(listener, &bound));
  const uint16_t port = bound.port;
  std::vector<COSTcpSocket> fillers(4);
  uint32_t status = 0;
  for (COSTcpSocket& filler : fillers) {
    status = 0;
    filler.Create(&status);
    filler.Connect(kLoopback, port, 200, &status);
  }
  EXPECT_EQ(kOSStatusTimeout, status) << "the last connect should have timed out";
  for (COSTcpSocket& filler : fillers) filler.Close();
  net::close(listener);

  COSTcpSocket refused;
  status = 0;
  refused.Create(&status);
  refused.Connect(kLoopback, port, 1000, &status);
  EXPECT_EQ(kOSStatusSocketError, status) << "nobody listens any more";
  refused.Close();
}

TEST(COSUdpSocket, DatagramRoundTripAndSilentTimeOut) {
  COSUdpSocket a;
  COSUdpSocket b;
  uint32_t status = 0;
  a.Create(&status);
  a.Bind(0, &status);
  b.Create(&status);
  b.Bind(0, &status);
  ASSERT_EQ(0u, status);
  unsigned char buffer[16] = {};
  uint32_t from = 0;
  uint16_t port = 0;
  EXPECT_EQ(0u, a.ReceiveFrom(buffer, sizeof buffer, 50, &from, &port, &status));
  EXPECT_EQ(kOSStatusTimeout, status);
  status = 0;
  EXPECT_EQ(5u, b.SendTo("hello", 5, kLoopback, a.GetLocalPort(), &status));
  EXPECT_EQ(5u, a.ReceiveFrom(buffer, sizeof buffer, 1000, &from, &port, &status));
  EXPECT_EQ(0u, status);
  EXPECT_EQ(0, std::memcmp(buffer, "hello", 5));
  EXPECT_EQ(kLoopback, from);
  EXPECT_EQ(b.GetLocalPort(), port);
  a.Close();
  b.Close();
  COSUdpSocket none;
  status = 0;
  none.ReceiveFrom(buffer, sizeof buffer, 0, &from, &port, &status);
  EXPECT_EQ(kOSStatusSocketError, status);
}

// Time-outs of accept, receive and send: a server thread that waits for a
// connection or a call can look up from the wait.
TEST(COSTcpSocket, AcceptReceiveAndSendAreBoundedByTheirTimeOuts) {
  SConnectedPair pair;
  Connect(&pair);
  uint32_t status = 0;
  COSTcpSocket none = COSTcpSocket::Accept(pair.listener, 20, &status);
  EXPECT_EQ(kOSStatusTimeout, status);
  EXPECT_EQ(-1, none.GetDescriptor());
  unsigned char byte = 0;
  status = 0;
  EXPECT_EQ(0u, pair.server.Receive(&byte, 1, 20, &status));
  EXPECT_EQ(kOSStatusTimeout, status);
  // A peer that never reads: the send stops at the time-out.
  std::vector<unsigned char> data(32 * 1024 * 1024, 1);
  status = 0;
  EXPECT_EQ(0u, pair.server.Send(data.data(), data.size(), 50, &status));
  EXPECT_EQ(kOSStatusTimeout, status);
  pair.client.Close();
  pair.server.Close();
  pair.listener.Close();
}

// An empty datagram is a datagram (a server ignores it and goes on), not a
// socket error; a receive that Shutdown wakes is one.
TEST(COSUdpSocket, EmptyDatagramIsNoErrorAndShutdownWakesTheReceiver) {
  COSUdpSocket a;
  COSUdpSocket b;
  uint32_t status = 0;
  a.Create(&status);
  a.Bind(kLoopback, 0, &status);
  b.Create(&status);
  b.Bind(0, &status);
  ASSERT_EQ(0u, status);
  EXPECT_EQ(0u, b.SendTo("", 0, kLoopback, a.GetLocalPort(), &status));
  ASSERT_EQ(0u, status);
  unsigned char buffer[16] = {};
  uint32_t from = 0;
  uint16_t port = 0;
  EXPECT_EQ(0u, a.ReceiveFrom(buffer, sizeof buffer, 1000, &from, &port, &status));
  EXPECT_EQ(0u, status);
  EXPECT_EQ(b.GetLocalPort(), port);
  std::promise<uint32_t> woken;
  std::thread receiver([&] {
    uint32_t receiveStatus = 0;
    a.ReceiveFrom(buffer, sizeof buffer, kOSWaitForever, nullptr, nullptr, &receiveStatus);
    woken.set_value(receiveStatus);
  });
  a.Shutdown();
  auto result = woken.get_future();
  ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(kOSStatusSocketError, result.get());
  receiver.join();
  a.Close();
  b.Close();
}

TEST(OsByteOrder, NetworkOrderIsMostSignificantByteFirst) {
  const uint32_t network = NiDHostToNetwork32(0x11223344);
  unsigned char bytes[4];
  std::memcpy(bytes, &network, 4);
  EXPECT_EQ(0x11, bytes[0]);
  EXPECT_EQ(0x44, bytes[3]);
  EXPECT_EQ(0x11223344u, NiDNetworkToHost32(network));
}

// ------------------------------------------------------------ USB device ---

// Each test uses a vector of its own: a test may leave an edge latched on a
// masked vector, which would be delivered when the next test attaches it.
constexpr uint32_t kUsbVector = 25;
constexpr uint32_t kSecondVector = 26;
constexpr uint32_t kThirdVector = 27;

class CCountingHandler : public COSInterruptHandler {
 public:
  explicit CCountingHandler(uint32_t answer) : m_answer(answer) {}
  uint32_t Handle(COSUsbDevice*) override {
    inside.store(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (holdInside.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ++calls;
    handled.post();
    inside.store(false);
    return m_answer;
  }
  std::atomic<bool> inside{false};
  std::atomic<bool> holdInside{false};
  std::atomic<uint32_t> calls{0};
  plat::Semaphore handled{0};

 private:
  uint32_t m_answer;
};

TEST(COSUsbDevice, InterruptRunsTheIsrHandlerThenTheThreadHandler) {
  const size_t threads = plat::thread_count();
  COSUsbDeviceManager manager;
  uint32_t status = 0;
  COSUsbDevice* device = manager.CreateDevice(7, &status);
  ASSERT_EQ(0u, status);
  EXPECT_EQ(7u, device->GetControllerId());
  EXPECT_STREQ("USB Interrupt Handler", plat::thread_name(device->GetThreadHandle()));
  EXPECT_EQ(7, plat::thread_priority(device->GetThreadHandle()));
  const uint32_t vectors[] = {kUsbVector, 0};
  device->AttachInterrupts(vectors, &status);
  ASSERT_EQ(0u, status);
  CCountingHandler isr(1);
  CCountingHandler work(0);
  device->EnableInterrupts(0, &isr, &work, &status);
  plat::interrupt_raise_edge(kUsbVector);
  ASSERT_TRUE(work.handled.timed_wait(plat::now_ticks() + 1000)) << "no thread-level work";
  EXPECT_EQ(1u, isr.calls.load());
  EXPECT_EQ(kUsbVector, device->GetLastVector());

  device->DisableInterrupts(&status);
  plat::interrupt_raise_edge(kUsbVector);
  plat::interrupt_drain();
  EXPECT_EQ(1u, isr.calls.load()) << "a disabled interrupt reached the handler";
  EXPECT_EQ(0u, device->ReadRegister(0, &status));
  EXPECT_EQ(kOSStatusFailed, status);
  manager.DestroyDevice(device);
  EXPECT_EQ(threads, plat::thread_count());
}

TEST(COSUsbDevice, IsrAnsweringZeroRunsNoThreadWork) {
  COSUsbDeviceManager manager;
  uint32_t status = 0;
  COSUsbDevice* device = manager.CreateDevice(0, &status);
  const uint32_t vectors[] = {kSecondVector, 0};
  device->AttachInterrupts(vectors, &status);
  CCountingHandler isr(0);
  CCountingHandler work(0);
  device->EnableInterrupts(0, &isr, &work, &status);
  plat::interrupt_raise_edge(kSecondVector);
  plat::interrupt_drain();
  EXPECT_EQ(1u, isr.calls.load());
  EXPECT_FALSE(work.handled.try_wait());
  manager.DestroyDevice(device);
}

// Disabling while an ISR runs returns only after it: the handler may be
// destroyed as soon as DisableInterrupts returns.
TEST(COSUsbDevice, DisableWaitsForTheRunningIsrBeforeForgettingTheHandlers) {
  COSUsbDeviceManager manager;
  uint32_t status = 0;
  COSUsbDevice* device = manager.CreateDevice(0, &status);
  const uint32_t vectors[] = {kThirdVector, 0};
  device->AttachInterrupts(vectors, &status);
  auto isr = std::make_unique<CCountingHandler>(0);
  CCountingHandler work(0);
  isr->holdInside.store(true);
  device->EnableInterrupts(0, isr.get(), &work, &status);
  plat::interrupt_raise_edge(kThirdVector);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!isr->inside.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(isr->inside.load());
  std::atomic<bool> insideAtReturn{true};
  std::thread disabler([&] {
    uint32_t s = 0;
    device->DisableInterrupts(&s);
    insideAtReturn.store(isr->inside.load());
  });
  isr->holdInside.store(false);
  disabler.join();
  EXPECT_FALSE(insideAtReturn.load());
  isr.reset();  // nothing may use it now
  plat::interrupt_raise_edge(kThirdVector);
  plat::interrupt_drain();
  manager.DestroyDevice(device);
}

}  // namespace
