// An event of a component: a handler of type TFunction (a std::function),
// or none. Kept out of line, because most components never get one and a
// std::function in place is 32 bytes, several times over for every
// connection. Set it before the component is in use, as a std::function.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

template <class TFunction>
class TEvent {
public:
    TEvent() = default;
    TEvent(const TEvent& AOther) : FHandler(Copy(AOther)) {}
    TEvent(TEvent&&) noexcept = default;
    TEvent& operator=(const TEvent& AOther)
    {
        if (this != &AOther) {
            FHandler = Copy(AOther);
        }
        return *this;
    }
    TEvent& operator=(TEvent&&) noexcept = default;
    TEvent& operator=(TFunction AHandler)
    {
        FHandler = AHandler ? std::make_unique<TFunction>(std::move(AHandler)) : nullptr;
        return *this;
    }
    TEvent& operator=(std::nullptr_t)
    {
        FHandler.reset();
        return *this;
    }

    explicit operator bool() const { return FHandler != nullptr; }
    // Only with a handler set.
    template <class... TArgs>
    decltype(auto) operator()(TArgs&&... AArgs) const
    {
        return (*FHandler)(std::forward<TArgs>(AArgs)...);
    }

private:
    static std::unique_ptr<TFunction> Copy(const TEvent& AOther)
    {
        return AOther.FHandler ? std::make_unique<TFunction>(*AOther.FHandler) : nullptr;
    }

    std::unique_ptr<TFunction> FHandler;
};
