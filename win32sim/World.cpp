// The simulated machine as a whole: its making and its end, the current world, the platform
// lock with the hidden region, and the handle table that every area gives its handles from.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "Internal.h"

#ifndef TOVRIN_MESSAGE_TABLE
#define TOVRIN_MESSAGE_TABLE ""
#endif

namespace sim {
namespace detail {

namespace {
// Set near the end of the constructor and cleared at the very end of the destructor, because
// threads still running in between reach the world through W().
World* g_world = nullptr;

// How long the end of a test waits for the product's threads to end.
constexpr auto kEndLimit = std::chrono::seconds(5);
}  // namespace

// Does not return: abort ends the process without unwinding, so callers need no fallback path
// after it.
void Fatal(const char* format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::fputs("win32sim: ", stderr);
    std::vfprintf(stderr, format, ap);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    va_end(ap);
    std::abort();
}

World::Impl& W()
{
    if (g_world == nullptr) {
        Fatal("a platform function was called with no World");
    }
    return g_world->impl();
}

Locked::Locked() : w(W())
{
    // Done before HideBegin, so that ThreadSanitizer sees this release. A thread that later reads
    // the counter with acquire order is then ordered after all this thread did before entering the
    // platform.
    w.processEdge.fetch_add(1, std::memory_order_release);
    HideBegin();
    m_hidden = true;
    m_lock = Lock(w.mu);
}

Locked::~Locked()
{
    // Does nothing after an explicit Unlock, since that checks both the lock and the hidden flag.
    Unlock();
}

void Locked::Unlock()
{
    // The mutex is released while still hidden; the other way round, ThreadSanitizer would see the
    // unlock and infer an ordering between product threads.
    if (m_lock.owns_lock()) {
        m_lock.unlock();
    }
    if (m_hidden) {
        HideEnd();
        m_hidden = false;
    }
}

void Locked::Relock()
{
    // Mirrors the constructor, edge first and mutex last, and counts as a new entry into the
    // platform. With the lock already held it changes nothing.
    if (!m_hidden) {
        w.processEdge.fetch_add(1, std::memory_order_release);
        HideBegin();
        m_hidden = true;
    }
    if (!m_lock.owns_lock()) {
        m_lock.lock();
    }
}

std::string Lower(const std::string& s)
{
    std::string r = s;
    for (char& c : r) {
        // Only ASCII letters change, whatever the locale; other bytes pass through as they are.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return r;
}

bool EqualNoCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && Lower(a) == Lower(b);
}

}  // namespace detail

using namespace detail;

// ---- The handle table ----------------------------------------------------------------------

void* World::Impl::NewHandle(const std::string& kind, const std::string& what)
{
    HandleRec rec;
    rec.n = nextHandle++;
    rec.kind = kind;
    rec.what = what;
    rec.owner = t_run;
    // Number 1 gives 0x10008 and number 2 gives 0x10010. The counter only moves up here, so a
    // closed handle's value is not given out again and stale uses can be recognised.
    const uintptr_t value = 0x10000u + static_cast<uintptr_t>(rec.n) * 8u;
    handles[value] = rec;
    return reinterpret_cast<void*>(value);
}

HandleRec* World::Impl::FindHandle(const void* h, const char* kind)
{
    auto it = handles.find(reinterpret_cast<uintptr_t>(h));
    // A closed handle keeps its record but counts as not found. A null kind accepts a handle of
    // any kind.
    if (it == handles.end() || !it->second.open) {
        return nullptr;
    }
    if (kind != nullptr && it->second.kind != kind) {
        return nullptr;
    }
    return &it->second;
}

std::string World::Impl::RenderHandle(const void* h) const
{
    if (h == nullptr) {
        return "NULL";
    }
    if (const char* root = PredefinedKeyName(h)) {
        return root;
    }
    if (h == Kernel32Module()) {
        return "kernel32";
    }
    auto it = handles.find(reinterpret_cast<uintptr_t>(h));
    // Closed handles are still rendered by number, unlike in FindHandle, so a call on a stale
    // handle stays readable in the record.
    if (it != handles.end()) {
        return "h" + std::to_string(it->second.n);
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(h)));
    return buf;
}

// ---- World ---------------------------------------------------------------------------------

World::World(Mode mode)
{
    if (g_world != nullptr) {
        Fatal("a second World was made while one exists: one World at a time");
    }
    m_impl = std::make_unique<Impl>();
    m_impl->mode = mode;
    for (const char* name : {"HKLM", "HKCU", "HKCR", "HKU"}) {
        auto root = std::make_unique<Key>();
        root->name = name;
        m_impl->roots.push_back(std::move(root));
    }
    m_impl->files.insert(NormalFile(m_impl->modulePath));
    // If the file cannot be opened, the table is left empty and no error is raised here.
    std::ifstream table(TOVRIN_MESSAGE_TABLE, std::ios::binary);
    m_impl->messageTable.assign(std::istreambuf_iterator<char>(table),
                                std::istreambuf_iterator<char>());
    // Must come before the checker thread starts: its Locked calls W(), which aborts while no
    // world is set.
    g_world = this;
    if (mode == Mode::FreeRunning) {
        m_impl->checker = std::thread([impl = m_impl.get()] {
            Locked l;
            while (!impl->shutdown) {
                impl->RunChecks(l.lock());
                // The wait releases the platform lock until a check is queued or the world shuts
                // down; RunChecks then runs with the lock held again.
                impl->cv.wait(l.lock(), [&] { return impl->shutdown || !impl->checks.empty(); });
            }
        });
    }
}

World::~World()
{
    Impl& w = *m_impl;
    // Threads are moved here under the lock but joined after it is released, as a thread may still
    // need the lock to finish.
    std::vector<std::thread> joins;
    {
        Locked l;
        w.shutdown = true;
        w.cv.notify_all();
        const auto start = std::chrono::steady_clock::now();
        auto ended = [&] {
            for (const auto& t : w.threads) {
                if (t->state != ThreadState::Ended) {
                    return false;
                }
            }
            return true;
        };
        while (!ended()) {
            // Wakes at least every 20 ms to test the limit, even if nothing notifies. The limit is
            // in real time, not on the simulated clock.
            w.cv.wait_for(l.lock(), std::chrono::milliseconds(20));
            if (std::chrono::steady_clock::now() - start > kEndLimit) {
                for (const auto& t : w.threads) {
                    if (t->state != ThreadState::Ended) {
                        Fatal(
                            "the %s thread did not end when the test ended (%s; its last "
                            "platform call: %s)",
                            t->id == 1 ? "main" : t->id == 2 ? "service" : "control",
                            t->where.empty() ? "running" : t->where.c_str(), t->lastCall.c_str());
                    }
                }
            }
        }
        for (const auto& t : w.threads) {
            if (t->thread.joinable()) {
                joins.push_back(std::move(t->thread));
            }
        }
    }
    for (std::thread& t : joins) {
        t.join();
    }
    // The checker is not in the threads list, so the loop above does not wait for it; it leaves
    // its own loop once it sees shutdown.
    if (w.checker.joinable()) {
        w.checker.join();
    }
    g_world = nullptr;
}

World& World::Current()
{
    if (g_world == nullptr) {
        Fatal("World::Current() with no World");
    }
    return *g_world;
}

Mode World::GetMode() const
{
    return m_impl->mode;
}

std::vector<OpenHandle> World::OpenHandles() const
{
    Locked l;
    std::vector<OpenHandle> open;
    for (const auto& entry : l.w.handles) {
        if (entry.second.open) {
            open.push_back(
                {"h" + std::to_string(entry.second.n), entry.second.kind, entry.second.what});
        }
    }
    return open;
}

void World::BehaveAsWine(bool wine)
{
    // Locked because calls on product threads, such as wsprintfA, read this flag under the same
    // lock.
    Locked l;
    l.w.wine = wine;
}

bool World::BehavesAsWine() const
{
    Locked l;
    return l.w.wine;
}

}  // namespace sim
