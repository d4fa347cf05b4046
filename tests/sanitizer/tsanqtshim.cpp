// ThreadSanitizer build only (KV_SANITIZE=thread), preloaded right after the TSan runtime.
// Qt is not built with TSan: QMutex's contended paths wait on futexes, QWaitCondition relocks the
// mutex inside Qt, and QThreadPool/QThread hand work over under Qt's own locks. TSan sees none of
// that, so every structure of ours guarded by a QMutex or handed to a pool would look racy. These
// wrappers interpose the Qt calls our code makes (Qt's calls into itself are bound inside the
// library and stay unseen) and tell TSan the order they establish, nothing more: each calls Qt's
// own function.
#include <QMutex>
#include <QRunnable>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>
#include <QVariant>
#include <QWaitCondition>

#include <dlfcn.h>
#include <functional>

extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);

namespace {

template<typename F>
F real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The inline fast paths of QBasicMutex (in our instrumented code) are atomics on d_ptr, the
// mutex's first and only member: the annotations below use the same address.
void* syncOf(QBasicMutex* mutex)
{
    return mutex;
}

// Runs a runnable handed to a pool: the hand-over is ordered before the run, the run before the
// pool's waitForDone().
class OrderedRunnable : public QRunnable
{
public:
    OrderedRunnable(QRunnable* inner, QThreadPool* pool) : inner(inner), pool(pool)
    {
        setAutoDelete(true);
        __tsan_release(this);
    }
    void run() override
    {
        __tsan_acquire(this);
        const bool ownsInner = inner->autoDelete();
        inner->run();
        if (ownsInner)
            delete inner;
        __tsan_release(pool);
    }
    QRunnable* inner;
    QThreadPool* pool;
};

// The same for a function: the call's own address is the one known to both threads without
// reading memory the other wrote. Too big for std::function's inline buffer, it stays in place on
// the heap while the function is moved into the pool.
struct OrderedCall
{
    std::function<void()> work;
    QThreadPool* pool;
    void* padding[2];
    void operator()()
    {
        __tsan_acquire(this);
        work();
        __tsan_release(pool);
    }
};

std::function<void()> ordered(std::function<void()> work, QThreadPool* pool)
{
    std::function<void()> run = OrderedCall{std::move(work), pool, {}};
    __tsan_release(run.target<OrderedCall>());
    return run;
}

} // namespace

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    static auto call = real<void (*)(QMutex*)>("_ZN6QMutex4lockEv");
    call(this);
    __tsan_acquire(syncOf(this));
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static auto call = real<bool (*)(QMutex*, int)>("_ZN6QMutex7tryLockEi");
    const bool locked = call(this, timeout);
    if (locked)
        __tsan_acquire(syncOf(this));
    return locked;
}

void QMutex::unlock() noexcept
{
    static auto call = real<void (*)(QMutex*)>("_ZN6QMutex6unlockEv");
    __tsan_release(syncOf(this));
    call(this);
}

void QBasicMutex::lockInternal() QT_MUTEX_LOCK_NOEXCEPT
{
    static auto call = real<void (*)(QBasicMutex*)>("_ZN11QBasicMutex12lockInternalEv");
    call(this);
    __tsan_acquire(syncOf(this));
}

bool QBasicMutex::lockInternal(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static auto call = real<bool (*)(QBasicMutex*, int)>("_ZN11QBasicMutex12lockInternalEi");
    const bool locked = call(this, timeout);
    if (locked)
        __tsan_acquire(syncOf(this));
    return locked;
}

void QBasicMutex::unlockInternal() noexcept
{
    static auto call = real<void (*)(QBasicMutex*)>("_ZN11QBasicMutex14unlockInternalEv");
    __tsan_release(syncOf(this));
    call(this);
}

// The wait unlocks and relocks the mutex inside Qt.
bool QWaitCondition::wait(QMutex* mutex, QDeadlineTimer deadline)
{
    static auto call = real<bool (*)(QWaitCondition*, QMutex*, QDeadlineTimer)>(
        "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    __tsan_release(syncOf(mutex));
    const bool woken = call(this, mutex, deadline);
    __tsan_acquire(syncOf(mutex));
    return woken;
}

bool QWaitCondition::wait(QMutex* mutex, unsigned long time)
{
    static auto call = real<bool (*)(QWaitCondition*, QMutex*, unsigned long)>("_ZN14QWaitCondition4waitEP6QMutexm");
    __tsan_release(syncOf(mutex));
    const bool woken = call(this, mutex, time);
    __tsan_acquire(syncOf(mutex));
    return woken;
}

void QThreadPool::start(QRunnable* runnable, int priority)
{
    static auto call = real<void (*)(QThreadPool*, QRunnable*, int)>("_ZN11QThreadPool5startEP9QRunnablei");
    call(this, new OrderedRunnable(runnable, this), priority);
}

bool QThreadPool::tryStart(QRunnable* runnable)
{
    static auto call = real<bool (*)(QThreadPool*, QRunnable*)>("_ZN11QThreadPool8tryStartEP9QRunnable");
    auto* wrapped = new OrderedRunnable(runnable, this);
    if (call(this, wrapped))
        return true;
    delete wrapped;
    return false;
}

void QThreadPool::start(std::function<void()> functionToRun, int priority)
{
    static auto call = real<void (*)(QThreadPool*, std::function<void()>, int)>(
        "_ZN11QThreadPool5startESt8functionIFvvEEi");
    call(this, ordered(std::move(functionToRun), this), priority);
}

bool QThreadPool::tryStart(std::function<void()> functionToRun)
{
    static auto call = real<bool (*)(QThreadPool*, std::function<void()>)>(
        "_ZN11QThreadPool8tryStartESt8functionIFvvEE");
    return call(this, ordered(std::move(functionToRun), this));
}

bool QThreadPool::waitForDone(int msecs)
{
    static auto call = real<bool (*)(QThreadPool*, int)>("_ZN11QThreadPool11waitForDoneEi");
    const bool done = call(this, msecs);
    __tsan_acquire(this);
    return done;
}

// A pool destroyed in place (a member, a local) waits for its runs first. A destructor cannot be
// wrapped as a member (the members would be destroyed twice): the complete-object destructor is
// taken by its symbol.
extern "C" void kvDestroyThreadPool(QThreadPool* pool) __asm__("_ZN11QThreadPoolD1Ev");
extern "C" void kvDestroyThreadPool(QThreadPool* pool)
{
    static auto call = real<void (*)(QThreadPool*)>("_ZN11QThreadPoolD1Ev");
    call(pool);
    __tsan_acquire(pool);
}

// Qt's threads are detached: the end of run() reaches wait() through Qt's lock, not a join.
void QThread::start(Priority priority)
{
    static auto call = real<void (*)(QThread*, Priority)>("_ZN7QThread5startENS_8PriorityE");
    if (!property("kvTsanOrdered").toBool()) {
        setProperty("kvTsanOrdered", true);
        QThread* thread = this;
        QObject::connect(this, &QThread::finished, this, [thread] { __tsan_release(thread); },
                         Qt::DirectConnection);
    }
    call(this, priority);
}

bool QThread::wait(QDeadlineTimer deadline)
{
    static auto call = real<bool (*)(QThread*, QDeadlineTimer)>("_ZN7QThread4waitE14QDeadlineTimer");
    const bool finished = call(this, deadline);
    if (finished)
        __tsan_acquire(this);
    return finished;
}

bool QThread::wait(unsigned long time)
{
    static auto call = real<bool (*)(QThread*, unsigned long)>("_ZN7QThread4waitEm");
    const bool finished = call(this, time);
    if (finished)
        __tsan_acquire(this);
    return finished;
}

// A semaphore's release is ordered before the acquire that takes what it released.
void QSemaphore::release(int n)
{
    static auto call = real<void (*)(QSemaphore*, int)>("_ZN10QSemaphore7releaseEi");
    __tsan_release(this);
    call(this, n);
}

void QSemaphore::acquire(int n)
{
    static auto call = real<void (*)(QSemaphore*, int)>("_ZN10QSemaphore7acquireEi");
    call(this, n);
    __tsan_acquire(this);
}

bool QSemaphore::tryAcquire(int n)
{
    static auto call = real<bool (*)(QSemaphore*, int)>("_ZN10QSemaphore10tryAcquireEi");
    const bool acquired = call(this, n);
    if (acquired)
        __tsan_acquire(this);
    return acquired;
}

bool QSemaphore::tryAcquire(int n, int timeout)
{
    static auto call = real<bool (*)(QSemaphore*, int, int)>("_ZN10QSemaphore10tryAcquireEii");
    const bool acquired = call(this, n, timeout);
    if (acquired)
        __tsan_acquire(this);
    return acquired;
}
