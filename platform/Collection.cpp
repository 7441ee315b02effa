/*
 * Keeps a collection's list of item pointers and each item's back pointer in step. Constructing,
 * moving and deleting an item all go through SetCollection, which leaves the old list before
 * entering the new one, so an item stands in at most one list. The collection owns what it lists
 * and deletes it when cleared.
 */
#include "platform/Collection.h"

#include <algorithm>
#include <string>
#include <utility>

// ---- TCollectionItem ----

TCollectionItem::TCollectionItem(TCollection* ACollection) { SetCollection(ACollection); }

TCollectionItem::~TCollectionItem() { SetCollection(nullptr); }

void TCollectionItem::SetCollection(TCollection* ACollection) {
    if (ACollection == FCollection)
        return;
    if (FCollection)
        FCollection->RemoveItem(this);
    if (ACollection)
        ACollection->InsertItem(this);
}

int TCollectionItem::Index() const {
    if (!FCollection)
        return -1;
    const auto& Items = FCollection->FItems;
    auto It = std::find(Items.begin(), Items.end(), this);
    return It == Items.end() ? -1 : static_cast<int>(It - Items.begin());
}

// ---- TCollection ----

TCollection::TCollection(TCollectionItemClass AItemClass) : FItemClass(std::move(AItemClass)) {}

TCollection::~TCollection() { Clear(); }

TCollectionItem* TCollection::Add() {
    if (!FItemClass)
        throw EListError("Collection has no item class.");
    // The item's constructor enters it here.
    return FItemClass(this);
}

TCollectionItem* TCollection::Items(int AIndex) const {
    if (AIndex < 0 || AIndex >= Count())
        throw EListError("List index out of bounds (" + std::to_string(AIndex) + ").");
    return FItems[static_cast<std::size_t>(AIndex)];
}

void TCollection::Clear() {
    // Each item is unlinked before it is deleted, so the SetCollection(nullptr) in its destructor
    // finds nothing to do and never searches a list that is being emptied.
    while (!FItems.empty()) {
        TCollectionItem* Item = FItems.back();
        FItems.pop_back();
        Item->FCollection = nullptr;
        delete Item;
    }
}

// Items raises on a bad index before anything is freed; the item's destructor then takes it out of
// FItems.
void TCollection::Delete(int AIndex) { delete Items(AIndex); }

void TCollection::Assign(const TPersistent* ASource) {
    const auto* Source = dynamic_cast<const TCollection*>(ASource);
    if (!Source) {
        TPersistent::Assign(ASource);
        return;
    }
    // Clear would free the very items about to be copied.
    if (Source == this)
        return;
    Clear();
    for (TCollectionItem* Item : Source->FItems)
        Add()->Assign(Item);
}

void TCollection::InsertItem(TCollectionItem* AItem) {
    FItems.push_back(AItem);
    AItem->FCollection = this;
}

void TCollection::RemoveItem(TCollectionItem* AItem) {
    auto It = std::find(FItems.begin(), FItems.end(), AItem);
    if (It != FItems.end())
        FItems.erase(It);
    AItem->FCollection = nullptr;
}

// ---- TOwnedCollection ----

TOwnedCollection::TOwnedCollection(TPersistent* AOwner, TCollectionItemClass AItemClass)
    : TCollection(std::move(AItemClass)), FOwner(AOwner) {}
