// A CheckedWriter (file_commit.h's) as the image library's writers take it.
#pragma once

#include <OpenImageIO/filesystem.h>

#include "atomic_file.h"

namespace obs::imageio {

// Lets an image library encoder write through a CheckedWriter, which it borrows and which must
// outlive it. Plain reads and writes share the base's position m_pos and advance it by the count
// answered; the positioned ones leave it alone.
class CheckedProxy final : public OIIO::Filesystem::IOProxy {
public:
    explicit CheckedProxy(CheckedWriter& out) : IOProxy("", IOProxy::Write), out_(out) {}
    const char* proxytype() const override { return "obs-checked"; }
    size_t write(const void* buf, size_t size) override {
        // Goes by m_pos rather than the writer's own end, so a write after a seek lands where the
        // encoder moved to.
        const size_t n = out_.pwrite(buf, size, m_pos);
        m_pos += int64_t(n);
        return n;
    }
    size_t pwrite(const void* buf, size_t size, int64_t offset) override {
        return out_.pwrite(buf, size, offset);
    }
    size_t read(void* buf, size_t size) override {
        const size_t n = out_.pread(buf, size, m_pos);
        m_pos += int64_t(n);
        return n;
    }
    size_t pread(void* buf, size_t size, int64_t offset) override {
        return out_.pread(buf, size, offset);
    }
    size_t size() const override { return size_t(out_.size()); }

    int error() const { return out_.error(); }
    bool dropping() const { return out_.dropping(); }

private:
    CheckedWriter& out_;
};

} // namespace obs::imageio
