/*
 * Maps result codes to fixed English texts and wraps each one in an error of the pelk error
 * domain. Codes not listed, such as 0, -8, -11 and -22, get an empty text.
 */
#include "client_sdk/pelk_client_errors.h"

std::string pelk_result_text(int64_t code) {
  switch (code) {
    case 1: return "Invalid Parameter";
    case -1: return "Failed to connect to Pelk broadcaster";
    case -2: return "Time out";
    case -3: return "Not initialized";
    case -4: return "Not connected";
    case -5: return "DLL not found";
    case -6: return "Function not found";
    case -7: return "Authorization failed";
    case -9: return "Network erros";
    case -10: return "Version";
    case -12: return "EOF";
    case -13: return "Not supported";
    case -14: return "Test failed";
    case -15: return "Resolving failed";
    case -16: return "Cache too small";
    case -17: return "Network error";
    case -18: return "Not found";
    case -19: return "Bad URL";
    case -20: return "Local File Error";
    case -21: return "Remote File Error";
    case -23: return "Encrypted Stream. Wrong Decryption Key";
    case -24: return "Certificate Error";
    default: return "";
  }
}

// Every code gives an error object, even one whose text is empty.
platform::error_ref pelk_result_error(int64_t code) {
  return platform::error::make(pelkErrorDomain, code, pelk_result_text(code));
}
