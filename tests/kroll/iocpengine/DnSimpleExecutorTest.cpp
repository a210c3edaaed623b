/*
 * Tests TDnSimpleExecutor, which runs a posted request's handler before PostEvent returns. A
 * std::exception from a handler is logged at the executor's level and swallowed, while any other
 * exception reaches the caller. Requests that are pure signals are deleted after their handler,
 * whether or not it throws, while others are left to their owner. Switching on creates a context
 * through OnCreateContext and hands it to handlers; switching off passes it to OnDestroyContext
 * and clears it.
 */
#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "kroll/iocpengine/DnSimpleExecutor.h"

namespace orv {

namespace {

// A request whose handler does what the test asks; it counts its own destruction.
class TProbeRequest : public TDnTcpRequest {
 public:
  // The base gets null owners; the handler decides what CallHandler does, and the destructor
  // counts into *Destroyed so tests can see who deleted the request.
  TProbeRequest(bool PureSignal, std::function<void(TDnThreadContext*)> Handler, int* Destroyed)
      : TDnTcpRequest(nullptr, nullptr, TDnIORequestType::rtUser),
        FPureSignal(PureSignal),
        FHandler(std::move(Handler)),
        FDestroyed(Destroyed) {}
  ~TProbeRequest() override { ++*FDestroyed; }

  // ReExecute and SetTransferred do nothing here; only the handler and the pure-signal flag matter
  // to these tests.
  void ReExecute() override {}
  TDnIORequestType RequestType() const override { return TDnIORequestType::rtUser; }
  bool IsPureSignal() const override { return FPureSignal; }
  void CallHandler(TDnThreadContext* Context) override { FHandler(Context); }
  void SetTransferred(uint32_t) override {}

 private:
  bool FPureSignal;
  std::function<void(TDnThreadContext*)> FHandler;
  int* FDestroyed;
};

}  // namespace

TEST(DnSimpleExecutor, HandlerErrorIsLoggedAndSwallowed) {
  test::TRecordingLogger Logger;
  TDnSimpleExecutor Executor;
  Executor.SetLogger(&Logger);
  Executor.SetLogLevel(TDnLogLevel::llSerious);
  int Destroyed = 0;
  TProbeRequest Request(
      false, [](TDnThreadContext*) { throw std::runtime_error("handler broke"); }, &Destroyed);
  // The handler's exception is logged once, at the llSerious level set above, with what() as the
  // text, and PostEvent still returns true.
  EXPECT_TRUE(Executor.PostEvent(&Request));
  const auto Lines = Logger.Lines();
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_EQ(Lines[0].first, TDnLogLevel::llSerious);
  EXPECT_EQ(Lines[0].second, "handler broke");
  // The request lives on the stack; an executor that deleted it would corrupt the test.
  EXPECT_EQ(Destroyed, 0) << "a request that is not a pure signal stays with its channel";
}

TEST(DnSimpleExecutor, APureSignalIsDestroyedEvenWhenItsHandlerFails) {
  TDnSimpleExecutor Executor;  // no logger: the message is lost, nothing else happens
  int Destroyed = 0;
  // Pure signals are made with new because the executor deletes them, first when the handler
  // throws and then when it returns normally.
  EXPECT_TRUE(Executor.PostEvent(new TProbeRequest(
      true, [](TDnThreadContext*) { throw std::runtime_error("late"); }, &Destroyed)));
  EXPECT_EQ(Destroyed, 1);
  EXPECT_TRUE(Executor.PostEvent(new TProbeRequest(
      true, [](TDnThreadContext*) {}, &Destroyed)));
  EXPECT_EQ(Destroyed, 2);
}

TEST(DnSimpleExecutor, OtherExceptionsReachTheCaller) {
  TDnSimpleExecutor Executor;
  int Destroyed = 0;
  // An int is not a std::exception, so it is not swallowed; the pure signal is still deleted
  // before the exception leaves PostEvent.
  EXPECT_THROW(Executor.PostEvent(new TProbeRequest(
                   true, [](TDnThreadContext*) { throw 7; }, &Destroyed)),
               int);
  EXPECT_EQ(Destroyed, 1);
}

TEST(DnSimpleExecutor, HandlersGetTheContextMadeWhenSwitchedOn) {
  TDnSimpleExecutor Executor;
  TDnThreadContext Made;
  TDnThreadContext* Disposed = nullptr;
  Executor.SetOnCreateContext([&](TDnThread* Thread) {
    // The executor has no thread of its own, so the create callback receives nullptr.
    EXPECT_EQ(Thread, nullptr);
    return &Made;
  });
  Executor.SetOnDestroyContext([&](TDnThreadContext* Context) { Disposed = Context; });
  int Destroyed = 0;
  TDnThreadContext* Seen = nullptr;
  TProbeRequest Request(
      false, [&](TDnThreadContext* Context) { Seen = Context; }, &Destroyed);

  Executor.PostEvent(&Request);  // inactive: runs all the same, without a context
  EXPECT_EQ(Seen, nullptr);
  Executor.SetActive(true);
  EXPECT_TRUE(Executor.Active());
  Executor.PostEvent(&Request);
  EXPECT_EQ(Seen, &Made);
  Executor.SetActive(false);
  EXPECT_FALSE(Executor.Active());
  // Switching off hands the same context to the destroy callback and leaves Context() null.
  EXPECT_EQ(Disposed, &Made);
  EXPECT_EQ(Executor.Context(), nullptr);
}

TEST(DnSimpleExecutor, ANullEventIsTakenWithoutEffect) {
  TDnSimpleExecutor Executor;
  // A null event is accepted and reported as taken.
  EXPECT_TRUE(Executor.PostEvent(nullptr));
}

}  // namespace orv
