// A critical section held for as long as its owner lives: one Enter where the owner is
// declared, and the Leave on every path out of its scope. Unlock lets it go earlier, for the
// one step that must be made without it.
#ifndef TOVRIN_FRAMEWORK_LOCK_H
#define TOVRIN_FRAMEWORK_LOCK_H

#include <windows.h>

class CLock {
public:
    explicit CLock(CRITICAL_SECTION* pcs) : m_pcs(pcs) { EnterCriticalSection(m_pcs); }
    ~CLock() { Unlock(); }

    void Unlock()
    {
        if (m_pcs != NULL) {
            LeaveCriticalSection(m_pcs);
            m_pcs = NULL;
        }
    }

private:
    CLock(const CLock&);
    CLock& operator=(const CLock&);

    CRITICAL_SECTION* m_pcs;
};

#endif  // TOVRIN_FRAMEWORK_LOCK_H
