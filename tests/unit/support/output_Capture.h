// The test program's standard output and standard error, taken for a while into anonymous
// memory files, for the tests that read what the product printed. Nothing is written to the
// file system (the capture of GoogleTest makes its files in /tmp), and a sanitizer's report made
// meanwhile still goes to the real standard error, so that an abort inside a captured run says
// why.
#ifndef TOVRIN_TESTS_UNIT_OUTPUT_CAPTURE_H
#define TOVRIN_TESTS_UNIT_OUTPUT_CAPTURE_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define TOVRIN_CAPTURE_SANITIZED 1
#endif

namespace capture {

// One stream, captured from construction to Take().
class Stream {
public:
    explicit Stream(int fd) : m_fd(fd)
    {
        std::fflush(nullptr);
        m_saved = dup(fd);
        m_file = memfd_create("captured", 0);
        if (m_saved < 0 || m_file < 0 || dup2(m_file, fd) < 0) {
            std::perror("capturing a stream");
            std::abort();
        }
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() { Take(); }

    int Saved() const { return m_saved; }

    // Gives the stream back and returns what was written to it.
    std::string Take()
    {
        std::string text;
        if (m_file < 0) {
            return text;
        }
        std::fflush(nullptr);
        dup2(m_saved, m_fd);
        close(m_saved);
        lseek(m_file, 0, SEEK_SET);
        char buffer[4096];
        ssize_t n;
        while ((n = read(m_file, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<size_t>(n));
        }
        close(m_file);
        m_file = -1;
        return text;
    }

private:
    int m_fd;
    int m_saved = -1;
    int m_file = -1;
};

// Standard output and standard error, captured from construction to Take().
class Output {
public:
    Output() : m_out(STDOUT_FILENO), m_err(STDERR_FILENO)
    {
#ifdef TOVRIN_CAPTURE_SANITIZED
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(m_err.Saved())));
#endif
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output()
    {
        Take();
    }

    struct Text {
        std::string out, err;
    };

    Text Take()
    {
#ifdef TOVRIN_CAPTURE_SANITIZED
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(STDERR_FILENO)));
#endif
        Text text;
        text.out = m_out.Take();
        text.err = m_err.Take();
        return text;
    }

private:
    Stream m_out, m_err;
};

}  // namespace capture

#endif  // TOVRIN_TESTS_UNIT_OUTPUT_CAPTURE_H
