// Process-wide single instances: the first getInstance() creates the object
// with its default constructor (once, under pthread_once); every caller gets
// a shared pointer to that same object.
#pragma once

#include <pthread.h>

#include <memory>

template <typename T>
class Singleton {
public:
    static std::shared_ptr<T> getInstance() {
        pthread_once(&ponce_, &Singleton::init);
        return value_;
    }

    Singleton() = delete;
    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;

private:
    static void init() { value_ = std::make_shared<T>(); }

    static std::shared_ptr<T> value_;
    static pthread_once_t ponce_;
};

template <typename T>
std::shared_ptr<T> Singleton<T>::value_;

template <typename T>
pthread_once_t Singleton<T>::ponce_ = PTHREAD_ONCE_INIT;
