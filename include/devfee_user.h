// The Hoosat dev-fee user: the name dev-fee shares are mined under.
#pragma once

extern char devfee_user[256];
void build_devfee_user();
