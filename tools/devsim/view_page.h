#pragma once
// The view's one page: the panel, the keypad beside it and the logs below, kept up to date from
// the event stream (view.h lists the routes it uses).

extern const char VIEW_PAGE[];
