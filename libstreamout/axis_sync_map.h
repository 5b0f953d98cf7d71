// axis::sync_map and axis::id_generator: the locked table and the id source of
// the network service.
#pragma once

#include <map>
#include <vector>

#include <boost/thread/recursive_mutex.hpp>

namespace axis {

// Ordered map with unique keys; every operation holds the recursive mutex.
// It holds it for itself only and calls nothing of the caller's under it:
// the map's lock is a leaf (found values are copied out).
template <typename K, typename V>
class sync_map {
public:
    // False when the key was present already (the stored value is kept).
    bool insert(const K& key, const V& value) {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        return map_.insert(std::make_pair(key, value)).second;
    }

    bool find(const K& key) {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        return map_.find(key) != map_.end();
    }

    bool find(const K& key, V& value) {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        typename std::map<K, V>::iterator it = map_.find(key);
        if (it == map_.end()) return false;
        value = it->second;
        return true;
    }

    bool find_erase(const K& key, V& value) {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        typename std::map<K, V>::iterator it = map_.find(key);
        if (it == map_.end()) return false;
        value = it->second;
        map_.erase(it);
        return true;
    }

    bool first_key(K& key) {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        if (map_.empty()) return false;
        key = map_.begin()->first;
        return true;
    }

    // Appends every value in ascending key order (a snapshot: the lock is
    // free again when the caller walks it).
    void values(std::vector<V>& out) {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        for (typename std::map<K, V>::const_iterator it = map_.begin(); it != map_.end(); ++it)
            out.push_back(it->second);
    }

private:
    std::map<K, V> map_;
    boost::recursive_mutex mutex_;
};

// Hands out ids from 100 up; odd and even ids on request, so two users of one
// generator (one odd, one even) never meet.
template <typename T>
class id_generator {
public:
    T get_id() {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        if (next_ < 100) next_ = 100;
        return next_++;
    }

    T get_odd() {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        T id = get_id();
        while ((id & 1) == 0) id = get_id();
        return id;
    }

    T get_even() {
        boost::recursive_mutex::scoped_lock lock(mutex_);
        T id = get_id();
        while ((id & 1) != 0) id = get_id();
        return id;
    }

private:
    T next_ = 100;
    boost::recursive_mutex mutex_;
};

}  // namespace axis
