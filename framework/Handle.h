// A small owner for a platform handle: closes it when it goes out of scope. Declare owners
// in the order of opening, so that they close in the reverse order on every path.
#ifndef TOVRIN_FRAMEWORK_HANDLE_H
#define TOVRIN_FRAMEWORK_HANDLE_H

#include <windows.h>

struct ServiceHandleTraits {
    typedef SC_HANDLE Type;
    static void Close(SC_HANDLE h) { CloseServiceHandle(h); }
};

struct RegKeyTraits {
    typedef HKEY Type;
    static void Close(HKEY h) { RegCloseKey(h); }
};

struct KernelHandleTraits {
    typedef HANDLE Type;
    static void Close(HANDLE h) { CloseHandle(h); }
};

template <typename Traits>
class CHandle {
public:
    typedef typename Traits::Type Type;

    CHandle() : m_h(NULL) {}
    explicit CHandle(Type h) : m_h(h) {}
    ~CHandle() { Reset(); }

    Type Get() const { return m_h; }
    Type* Put()  // for calls that return the handle through a pointer
    {
        Reset();
        return &m_h;
    }
    bool IsValid() const { return m_h != NULL; }
    Type Release()  // hands the handle to a holder whose life spans calls
    {
        Type h = m_h;
        m_h = NULL;
        return h;
    }
    void Reset()
    {
        if (m_h != NULL) {
            Traits::Close(m_h);
            m_h = NULL;
        }
    }

private:
    CHandle(const CHandle&);
    CHandle& operator=(const CHandle&);

    Type m_h;
};

typedef CHandle<ServiceHandleTraits> CServiceHandle;
typedef CHandle<RegKeyTraits> CRegKey;
typedef CHandle<KernelHandleTraits> CKernelHandle;

#endif  // TOVRIN_FRAMEWORK_HANDLE_H
