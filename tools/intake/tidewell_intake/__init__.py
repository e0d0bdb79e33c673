"""Receiving side of Tidewell: open, verify, extract, index and search result archives."""
