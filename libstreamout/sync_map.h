// sync_map: the locked ordered map that the RTSP server keeps all its shared
// tables in (request headers, sessions, received texts, live sources).
// Each operation holds the recursive mutex for itself only and calls
// nothing of the caller's under it: the map's lock is a leaf (found values
// are copied out, a cleared map's values are released after it).
#pragma once

#include <map>

#include <boost/thread/recursive_mutex.hpp>

template <typename K, typename V>
class sync_map {
public:
    // 1 when the key existed (its value is replaced), 0 for a new entry.
    int insert(const K& key, const V& value) {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        typename std::map<K, V>::iterator it = map_.find(key);
        if (it != map_.end()) {
            it->second = value;
            return 1;
        }
        map_.insert(std::make_pair(key, value));
        return 0;
    }

    // 0 with the value copied out; -1 when absent (out unchanged).
    int find(const K& key, V& out) {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        typename std::map<K, V>::iterator it = map_.find(key);
        if (it == map_.end()) return -1;
        out = it->second;
        return 0;
    }

    int erase(const K& key) {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        return map_.erase(key) ? 0 : -1;
    }

    int find_erase(const K& key, V& out) {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        typename std::map<K, V>::iterator it = map_.find(key);
        if (it == map_.end()) return -1;
        out = it->second;
        map_.erase(it);
        return 0;
    }

    // Appends every value in ascending key order (a snapshot: the lock is
    // free again before the caller walks it); returns the size of the list.
    template <typename List>
    int get_all_val(List& out) {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        for (typename std::map<K, V>::iterator it = map_.begin(); it != map_.end(); ++it)
            out.push_back(it->second);
        return static_cast<int>(out.size());
    }

    // Empties the map; the values are released after the lock is let go.
    void clear() {
        std::map<K, V> old;
        {
            boost::recursive_mutex::scoped_lock lock(mutex_);
            old.swap(map_);
        }
    }

    size_t size() {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        return map_.size();
    }

private:
    boost::recursive_mutex mutex_;
    std::map<K, V> map_;
};
