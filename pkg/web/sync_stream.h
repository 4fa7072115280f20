#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>

namespace corvid::web {

// The throwing forms of read_some and write_some that Beast's synchronous
// stream concept asks for, on top of the error-code forms of `Stream`.
template <typename Stream>
class Throwing {
 public:
  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = self().read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = self().write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  Stream& self() { return static_cast<Stream&>(*this); }
};

}  // namespace corvid::web
