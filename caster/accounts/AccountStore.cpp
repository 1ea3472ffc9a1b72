#include "AccountStore.h"

CAccountStore::CAccountStore(std::shared_mutex& mainLock) : m_mainLock(mainLock) {}
void CAccountStore::SetWorkDir(std::string dir) {
    m_strWorkDir = std::move(dir);
}
void CAccountStore::SetToday(std::function<int()> yyyymmdd) {
    m_fnToday = std::move(yyyymmdd);
}
void CAccountStore::LoadAccounts() {}
int CAccountStore::CheckAccount(const std::string&, const std::string&) {
    return -1;
}
int CAccountStore::ReserveSource(const std::string&, int* newCount) {
    if (newCount) *newCount = 0;
    return 0;
}
int CAccountStore::AdmitClient(const std::string&, int* newCount) {
    if (newCount) *newCount = 0;
    return 0;
}
int CAccountStore::ReleaseClient(const std::string&) {
    return 0;
}
int CAccountStore::ReleaseSource(const std::string&) {
    return 0;
}
bool CAccountStore::DisableAccount(const std::string&) {
    return false;
}
bool CAccountStore::AddAccount(const std::string&, const AccountRecord&) {
    return false;
}
bool CAccountStore::HasAccount(const std::string&) {
    return false;
}
bool ParseAccountLine(std::string_view, AccountRecord*) {
    return false;
}
