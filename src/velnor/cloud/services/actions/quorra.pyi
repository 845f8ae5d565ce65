"""Adds a secret to an application."""

from velnor.cloud.services.actions.base import CloudActionBase

class QuorraAction(CloudActionBase):
    def action(
        self,
        secret_name: str,
        secret_value: str,
        application_uuid: str | None = None,
        application_name: str | None = None,
    ) -> bool: ...
