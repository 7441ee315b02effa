/*
 * Passes the owner straight to TComponent and keeps no state.
 */
#include "stack/IdBaseComponent.h"

TIdBaseComponent::TIdBaseComponent(TComponent* AOwner) : TComponent(AOwner) {}
