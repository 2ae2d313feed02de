/* keeps the GUID library non-empty before the IDL sources exist */
