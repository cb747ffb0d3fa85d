// The byte layout of the messages between the driver of a distributed fit
// and its data shards: plain values and arrays appended in order, read back
// in the same order. Both ends are this library on machines of one byte
// order; a message read past its end is refused, never read beyond.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace quarvo {

class WireWriter {
public:
    template <class T>
    void put(const T& v) {
        static_assert(std::is_trivially_copyable<T>::value, "plain values only");
        bytes_.append(reinterpret_cast<const char*>(&v), sizeof(T));
    }
    template <class T>
    void put_array(const std::vector<T>& v) {
        put(static_cast<std::uint64_t>(v.size()));
        put_raw(v.data(), v.size());
    }
    template <class T>
    void put_raw(const T* data, std::size_t count) {
        static_assert(std::is_trivially_copyable<T>::value, "plain values only");
        if (count != 0) bytes_.append(reinterpret_cast<const char*>(data), count * sizeof(T));
    }
    std::string take() { return std::move(bytes_); }

private:
    std::string bytes_;
};

class WireReader {
public:
    explicit WireReader(const std::string& bytes) : data_(bytes.data()), size_(bytes.size()) {}

    template <class T>
    T get() {
        static_assert(std::is_trivially_copyable<T>::value, "plain values only");
        T v;
        std::memcpy(&v, take(sizeof(T)), sizeof(T));
        return v;
    }
    template <class T>
    std::vector<T> get_array() {
        const auto count = get<std::uint64_t>();
        if (count > (size_ - pos_) / sizeof(T)) throw std::invalid_argument("distributed fit: a message is truncated");
        std::vector<T> v(static_cast<std::size_t>(count));
        get_raw(v.data(), v.size());
        return v;
    }
    template <class T>
    void get_raw(T* out, std::size_t count) {
        if (count == 0) return;
        if (count > (size_ - pos_) / sizeof(T)) throw std::invalid_argument("distributed fit: a message is truncated");
        std::memcpy(out, take(count * sizeof(T)), count * sizeof(T));
    }
    bool at_end() const { return pos_ == size_; }

private:
    const char* take(std::size_t n) {
        if (n > size_ - pos_) throw std::invalid_argument("distributed fit: a message is truncated");
        const char* p = data_ + pos_;
        pos_ += n;
        return p;
    }
    const char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace quarvo
