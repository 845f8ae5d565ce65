"""Deletes a secret of an application."""

from velnor.cloud.services.actions.base import CloudActionBase

class VintorAction(CloudActionBase):
    def action(
        self,
        secret_name: str,
        application_uuid: str | None = None,
        application_name: str | None = None,
    ) -> bool: ...
