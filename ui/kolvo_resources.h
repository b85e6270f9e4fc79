#pragma once
// The compiled-in resource collections (images, licence texts,
// translations). kolvo_ui is a static library: without an explicit
// registration the linker drops the collections and every icon is blank.
// Called once at start by every role and every UI test, before a
// translation is loaded.

void kolvoInitResources();
