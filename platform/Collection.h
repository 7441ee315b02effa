// Collections of items that know the collection holding them.
//
// An item made with a collection enters it; an item that is destroyed leaves
// it; a collection that is destroyed or cleared frees its items. The
// collection makes its items through its item class, a factory standing in
// for a virtual constructor, so Add makes an item of the right subclass.
//
// Not thread safe: change a collection on one thread while no other reads it.
#pragma once

#include <functional>
#include <vector>

#include "platform/Component.h"

class TCollection;

class TCollectionItem : public TPersistent {
public:
    explicit TCollectionItem(TCollection* ACollection);
    ~TCollectionItem() override;
    TCollectionItem(const TCollectionItem&) = delete;
    TCollectionItem& operator=(const TCollectionItem&) = delete;

    TCollection* Collection() const { return FCollection; }
    // Moves the item to another collection (or to none).
    void SetCollection(TCollection* ACollection);
    // Position in the collection; -1 without one.
    int Index() const;

private:
    friend class TCollection;
    TCollection* FCollection = nullptr;
};

// Makes one item inside the given collection.
using TCollectionItemClass = std::function<TCollectionItem*(TCollection* ACollection)>;

template <class T>
TCollectionItemClass CollectionItemClassOf() {
    return [](TCollection* ACollection) -> TCollectionItem* { return new T(ACollection); };
}

class TCollection : public TPersistent {
public:
    explicit TCollection(TCollectionItemClass AItemClass);
    ~TCollection() override;
    TCollection(const TCollection&) = delete;
    TCollection& operator=(const TCollection&) = delete;

    // A new item of the item class, last in the collection.
    TCollectionItem* Add();
    // Zero-based; raises EListError outside 0 .. Count() - 1.
    TCollectionItem* Items(int AIndex) const;
    int Count() const { return static_cast<int>(FItems.size()); }
    // Frees every item.
    void Clear();
    // Frees the item at AIndex; raises EListError outside the range.
    void Delete(int AIndex);
    // From another collection: clears this one and adds one item per source
    // item, copied through the item's Assign.
    void Assign(const TPersistent* ASource) override;

    const TCollectionItemClass& ItemClass() const { return FItemClass; }
    // The object that holds the collection; none for a plain collection.
    virtual TPersistent* GetOwner() const { return nullptr; }

private:
    friend class TCollectionItem;
    void InsertItem(TCollectionItem* AItem);
    void RemoveItem(TCollectionItem* AItem);

    TCollectionItemClass FItemClass;
    std::vector<TCollectionItem*> FItems;
};

// A collection held by another object, which it names as its owner.
class TOwnedCollection : public TCollection {
public:
    TOwnedCollection(TPersistent* AOwner, TCollectionItemClass AItemClass);
    TPersistent* GetOwner() const override { return FOwner; }
    TPersistent* Owner() const { return FOwner; }

private:
    TPersistent* FOwner;
};
