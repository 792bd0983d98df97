// Answers whose body is a part of a file, read a piece at a time as it is sent: a clip is never
// held in memory whole, and a viewer that stops reading is closed after the write time-out.
#pragma once

#include <boost/beast/core/file.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <memory>
#include <utility>

#include "hub/hubstate.h"

// A Beast body of bytes [first, first + length) of an open file.
struct FileRangeBody {
    struct value_type {
        beast::file file;
        uint64_t first = 0;
        uint64_t length = 0;
    };

    static uint64_t size(const value_type& body) { return body.length; }

    class writer {
      public:
        using const_buffers_type = asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(beast::http::header<isRequest, Fields>&, value_type& body)
            : body_(body), remaining_(body.length) {}

        void init(error_code& error) { body_.file.seek(body_.first, error); }

        // The next piece read from the file; a file that ends before its length is an error.
        boost::optional<std::pair<const_buffers_type, bool>> get(error_code& error) {
            const size_t amount =
                static_cast<size_t>(std::min<uint64_t>(remaining_, sizeof buffer_));
            error = {};
            if (amount == 0) {
                return boost::none;
            }
            const size_t read = body_.file.read(buffer_, amount, error);
            if (!error && read == 0) {
                error = beast::http::error::short_read;
            }
            if (error) {
                return boost::none;
            }
            remaining_ -= read;
            return std::make_pair(const_buffers_type(buffer_, read), remaining_ > 0);
        }

      private:
        value_type& body_;
        uint64_t remaining_;
        char buffer_[16384];
    };
};

using FileAnswer = beast::http::response<FileRangeBody>;

// Writes `answer` (its head alone when `headonly`) on `stream`, each piece within kWriteTimeout
// of the one before, then calls done(error, 0) as a completed write's handler is called.
template <class Done>
void sendfile(ViewerStream& stream, FileAnswer&& answer, bool headonly, Done done) {
    struct Sending : std::enable_shared_from_this<Sending> {
        Sending(ViewerStream& stream, FileAnswer&& answer, Done done)
            : stream(stream),
              answer(std::move(answer)),
              serializer(this->answer),
              done(std::move(done)) {}

        void do_write() {
            beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
            beast::http::async_write_some(
                stream, serializer, [self = this->shared_from_this()](error_code error, size_t) {
                    self->on_write(error);
                });
        }

        void on_write(error_code error) {
            if (error || serializer.is_done() || (headonly && serializer.is_header_done())) {
                done(error, 0);
            } else {
                do_write();
            }
        }

        ViewerStream& stream;
        FileAnswer answer;
        beast::http::response_serializer<FileRangeBody> serializer;
        Done done;
        bool headonly = false;
    };
    auto sending = std::make_shared<Sending>(stream, std::move(answer), std::move(done));
    sending->headonly = headonly;
    if (headonly) {
        sending->serializer.split(true);
    }
    sending->do_write();
}
