// The whole file written through qpdf to a file descriptor, every write
// checked, with the streams that were not replaced copied as they came.
// Apart from the pages' work: this alone deals with the output and errno.
#include "pdf/pdf.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFWriter.hh>

#include "pdf/codecs.h"
#include "pdf/document_state.h"

namespace untilt::pdf {

namespace {

// The end of qpdf's output pipeline: buffered writes to a file descriptor,
// each one checked; qpdf's own stdio pipeline leaves a full disk unnoticed.
// It never throws: qpdf finishes its pipelines in destructors, where an
// exception ends the process. The first failure is kept for save to report,
// and what comes after it is dropped.
class fd_pipeline : public Pipeline {
public:
    explicit fd_pipeline(int fd) : Pipeline("PDF output", nullptr), fd_(fd) {}

    void write(unsigned char const* data, size_t len) override {
        if (error_ != 0) return;
        if (len >= sizeof buffer_) {
            flush();
            put(data, len);
            return;
        }
        if (len > sizeof buffer_ - used_) flush();
        std::memcpy(buffer_ + used_, data, len);
        used_ += len;
    }

    void finish() override { flush(); }

    // The first failed write's errno; 0 when every byte was written.
    int error() const { return error_; }

private:
    void flush() { put(buffer_, std::exchange(used_, 0)); }

    void put(unsigned char const* data, size_t len) {
        while (len > 0 && error_ == 0) {
            const ssize_t n = ::write(fd_, data, len);
            if (n < 0 && errno == EINTR) continue;
            // A write that takes nothing would only be tried again forever.
            if (n <= 0) {
                error_ = n < 0 ? errno : ENOSPC;
                return;
            }
            data += n;
            len -= static_cast<size_t>(n);
        }
    }

    int fd_;
    int error_ = 0;
    size_t used_ = 0;
    unsigned char buffer_[1 << 16];
};

}  // namespace

std::string document::save(int fd) {
    state& s = *s_;
    try {
        std::lock_guard<std::mutex> hold(s.lock);
        // Outlives the writer, whose destructor may still finish it.
        const auto out = std::make_unique<fd_pipeline>(fd);
        {
            QPDFWriter w(s.qpdf);
            w.setOutputPipeline(out.get());
            // Every stream as it came: qpdf neither decodes nor compresses.
            w.setDecodeLevel(qpdf_dl_none);
            w.setCompressStreams(false);
            w.setPreserveEncryption(true);
            // The same file straightened twice, or with another -j, gives the
            // same bytes. An encrypted file keeps its own ID: its key hangs on it.
            if (!s.qpdf.isEncrypted()) w.setDeterministicID(true);
            w.write();
        }
        s.drain(0);
        if (out->error() != 0)
            return std::string("cannot write file: ") + std::strerror(out->error());
    } catch (const std::bad_alloc&) {
        return "out of memory writing the PDF file";
    } catch (const std::exception& e) {
        return one_line(std::string("cannot write PDF file: ") + e.what());
    }
    return {};
}

}  // namespace untilt::pdf
