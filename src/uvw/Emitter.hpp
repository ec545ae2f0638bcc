// Typed event listeners for handles. Listeners may be added or removed while
// an event is being delivered: delivery walks a snapshot and skips entries
// removed meanwhile.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace uvw {

namespace detail {

// Each call hands out the next number, counting from 0; the counter is atomic, so two types asking
// for their first number at the same time still get different numbers.
inline size_t nextEventTypeIndex() {
    static std::atomic<size_t> next{0};
    return next++;
}

// A small dense number per event type, so that finding an event's listeners
// is an index into a vector rather than a hash lookup on every event.
template <typename E>
size_t eventTypeIndex() {
    // A function-local static is set once per event type, so the same type always gets the same
    // index for the whole process, and different types get different ones.
    static const size_t index = nextEventTypeIndex();
    return index;
}

}  // namespace detail

template <typename T>
class Emitter {
    // This base hides the event type, so _lists can hold the lists of every type together and the
    // untyped clear() can empty them all.
    struct BaseList {
        virtual ~BaseList() = default;
        virtual void clear() = 0;
    };

    template <typename E>
    struct Entry {
        std::function<void(E&, T&)> callback;
        bool once = false;
        // Cleared on removal, so a snapshot that publish is walking skips an entry removed by an
        // earlier listener in the same delivery.
        bool active = true;
    };

    template <typename E>
    struct List : BaseList {
        // Shared pointers let a Connection's weak_ptr and a publish snapshot refer to an entry
        // after it has left this vector.
        std::vector<std::shared_ptr<Entry<E>>> entries;

        void clear() override {
            for (auto& entry : entries) entry->active = false;
            entries.clear();
        }

        // An entry that is not in the vector, for example one already removed, is only marked
        // inactive.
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
        // An expired connection does nothing, so erasing twice is harmless.
        if (entry) list<E>().remove(entry);
    }

    template <typename E>
    void clear() {
        list<E>().clear();
    }

    void clear() {
        for (auto& slot : _lists) {
            if (slot) slot->clear();
        }
    }

    template <typename E>
    bool empty() const {
        const List<E>* current = find<E>();
        return current == nullptr || current->entries.empty();
    }

protected:
    template <typename E>
    void publish(E event) {
        List<E>* found = find<E>();
        if (found == nullptr || found->entries.empty()) return;
        List<E>& current = *found;
        // With a single listener, the local shared_ptr keeps the entry alive while its callback
        // runs, even if that callback removes it.
        if (current.entries.size() == 1) {
            // The usual case, without a snapshot to allocate.
            std::shared_ptr<Entry<E>> entry = current.entries.front();
            // A once entry is removed before it is called, so publishing the same event from
            // inside its callback does not call it again.
            if (entry->once) current.remove(entry);
            entry->callback(event, *static_cast<T*>(this));
            return;
        }
        // Listeners added during this delivery are not in the copy and wait for the next event;
        // removed ones are skipped through active.
        auto snapshot = current.entries;
        for (auto& entry : snapshot) {
            if (!entry->active) continue;
            if (entry->once) current.remove(entry);
            entry->callback(event, *static_cast<T*>(this));
        }
    }

private:
    template <typename E>
    List<E>* find() const {
        size_t index = detail::eventTypeIndex<E>();
        // Nothing is allocated here, so publish and empty cost nothing for event types that never
        // had a listener.
        if (index >= _lists.size() || !_lists[index]) return nullptr;
        return static_cast<List<E>*>(_lists[index].get());
    }

    template <typename E>
    List<E>& list() {
        size_t index = detail::eventTypeIndex<E>();
        // For example, index 5 on an empty vector grows it to 6 null slots.
        if (index >= _lists.size()) _lists.resize(index + 1);
        auto& slot = _lists[index];
        // The cast is valid because the slot at a type's index is only ever filled with that
        // type's list.
        if (!slot) slot = std::make_unique<List<E>>();
        return *static_cast<List<E>*>(slot.get());
    }

    template <typename E>
    Connection<E> add(std::function<void(E&, T&)> callback, bool once) {
        auto entry = std::make_shared<Entry<E>>();
        entry->callback = std::move(callback);
        entry->once = once;
        list<E>().entries.push_back(entry);
        // The caller gets a weak_ptr; the list holds the only strong reference.
        return entry;
    }

    std::vector<std::unique_ptr<BaseList>> _lists;
};

}  // namespace uvw
