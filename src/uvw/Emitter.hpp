// Typed event listeners for handles. Listeners may be added or removed while
// an event is being delivered: delivery walks a snapshot and skips entries
// removed meanwhile.
#pragma once

#include <functional>
#include <memory>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace uvw {

template <typename T>
class Emitter {
    struct BaseList {
        virtual ~BaseList() = default;
        virtual void clear() = 0;
    };

    template <typename E>
    struct Entry {
        std::function<void(E&, T&)> callback;
        bool once = false;
        bool active = true;
    };

    template <typename E>
    struct List : BaseList {
        std::vector<std::shared_ptr<Entry<E>>> entries;

        void clear() override {
            for (auto& entry : entries) entry->active = false;
            entries.clear();
        }

        void remove(const std::shared_ptr<Entry<E>>& entry) {
            entry->active = false;
            for (auto it = entries.begin(); it != entries.end(); ++it) {
                if (*it == entry) {
                    entries.erase(it);
                    return;
                }
            }
        }
    };

public:
    template <typename E>
    using Connection = std::weak_ptr<Entry<E>>;

    virtual ~Emitter() = default;

    template <typename E>
    Connection<E> on(std::function<void(E&, T&)> callback) {
        return add<E>(std::move(callback), false);
    }

    template <typename E>
    Connection<E> once(std::function<void(E&, T&)> callback) {
        return add<E>(std::move(callback), true);
    }

    template <typename E>
    void erase(Connection<E> connection) {
        auto entry = connection.lock();
        if (entry) list<E>().remove(entry);
    }

    template <typename E>
    void clear() {
        list<E>().clear();
    }

    void clear() {
        for (auto& pair : _lists) pair.second->clear();
    }

    template <typename E>
    bool empty() const {
        auto it = _lists.find(std::type_index(typeid(E)));
        return it == _lists.end() || static_cast<List<E>*>(it->second.get())->entries.empty();
    }

protected:
    template <typename E>
    void publish(E event) {
        auto it = _lists.find(std::type_index(typeid(E)));
        if (it == _lists.end()) return;
        List<E>& current = *static_cast<List<E>*>(it->second.get());
        if (current.entries.empty()) return;
        auto snapshot = current.entries;
        for (auto& entry : snapshot) {
            if (!entry->active) continue;
            if (entry->once) current.remove(entry);
            entry->callback(event, *static_cast<T*>(this));
        }
    }

private:
    template <typename E>
    List<E>& list() {
        auto& slot = _lists[std::type_index(typeid(E))];
        if (!slot) slot = std::make_unique<List<E>>();
        return *static_cast<List<E>*>(slot.get());
    }

    template <typename E>
    Connection<E> add(std::function<void(E&, T&)> callback, bool once) {
        auto entry = std::make_shared<Entry<E>>();
        entry->callback = std::move(callback);
        entry->once = once;
        list<E>().entries.push_back(entry);
        return entry;
    }

    std::unordered_map<std::type_index, std::unique_ptr<BaseList>> _lists;
};

}  // namespace uvw
