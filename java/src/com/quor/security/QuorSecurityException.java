package com.quor.security;

import java.io.IOException;

/**
 * Raised when a peer needs a ticket that this process does not have, or
 * refused the one it presented. The message names the peer; obtaining a new
 * ticket and retrying is the remedy.
 */
public class QuorSecurityException extends IOException {
  private static final long serialVersionUID = 1L;

  public QuorSecurityException(String message) {
    super(message);
  }
}
